#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing the module needs, only what is missing
# (Debian packages, non-interactive).
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev
          python3-dev zlib1g-dev libcli11-dev nlohmann-json3-dev libbenchmark-dev
          clang libclang-rt-dev dpkg-dev ccache
          debhelper lintian help2man  # the Debian packages (packaging/debian) and their checks
          libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio  # the Modbus server and its tests
          libtomlplusplus-dev socat  # field I/O: its configuration, and serial lines in its tests
          xfsprogs e2fsprogs util-linux mount  # the real-file-system retain job
          libcivetweb-dev libjs-dygraphs libsodium-dev chromium chromium-driver python3-selenium libnss3-tools  # the web panel
          libssl-dev  # SHA-256 of the program in place
          libtomlplusplus-dev libsqlite3-dev  # the alarm file, the lasting history, the MQTT node's store
          libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler  # the MQTT front end
          mosquitto mosquitto-clients python3-paho-mqtt python3-protobuf protobuf-compiler openssl)  # its tests and benchmark
if [ "$#" -gt 0 ]; then packages+=("$@"); fi
# Node.js with npm for the MQTT tests' second decoder (npm's sparkplug-payload
# and mqtt): Debian's packages only where no node and npm are there already
# (a Node.js from elsewhere carries its own npm, which Debian's conflicts with).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
