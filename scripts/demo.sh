#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the module for about three seconds in plc-host:
# HIGH_REQUEST is forced TRUE, so LEVEL ramps from 29000 to 50000 in steps
# of 1000 (one step per 140 ms) and HIGH_ACTIVE falls when the ramp is done.
# The retain files go to build/demo, never into the source tree. --cold
# starts from defaults every time: the edge detectors' memory is retained,
# and a restored memory of the forced request would hide its rising edge.
#
# With --http [ADDR:]PORT the web panel serves the same run, which then
# goes on until Ctrl-C or "quit" (give --for to end it earlier); the host
# prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

run_for=(--for 3.5s)
for arg in "$@"; do
  case $arg in
    --http|--http=*) run_for=() ;;
  esac
done
if [ "${#run_for[@]}" -eq 0 ]; then
  echo "demo: changes through the panel need the token in build/demo/http-token: paste it into the"
  echo "      page's token field, or open the address with #token=\$(cat build/demo/http-token) appended"
fi
exec build/plc-host --dir build/demo --cold "${run_for[@]}" \
    --force HIGH_REQUEST=TRUE --watch LEVEL,LEVEL_OUT,HIGH_ACTIVE "$@"
