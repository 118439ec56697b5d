#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# packages_check.sh - what the Debian packages hold, checked without
# installing them: lintian (only the tags listed as accepted in docs/packages.md
# may appear, none of them an error or a warning), the files of each
# package (the data files in plc-module-common, where the CMake package and
# pkg-config point), the copyright files, the shlibs entry and the symbols
# file (checked in the build: a symbol more or less fails it), the suite in
# the build and its skipping with nocheck, the hardening of both programs,
# the manual page's sections, the service unit's settings against the table
# below, and `systemd-analyze` on the unit (verify, read back the restart
# policy: the start limit trips on a crash loop; security exposure at most
# 2.0).
#   packages_check.sh OUT   (OUT of packages_build.sh)
set -euo pipefail
debs=$1/1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plc-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
deb() { ls "$debs"/"$1"_*.deb; }

# lintian: info tags accepted (docs/packages.md, "Debian packages"), nothing else.
accepted='package-supports-alternative-init-but-no-init.d-script|spelling-error-in-binary proces process'
if command -v lintian >/dev/null; then
  lintian --pedantic --display-info "$debs"/*.changes >"$scratch/lintian" 2>&1 || true
  sed 's/^/lintian: /' "$scratch/lintian"
  if grep -E '^[EWPX]: ' "$scratch/lintian" >/dev/null || grep -E '^I: ' "$scratch/lintian" | grep -vE "$accepted" >/dev/null; then
    fail "lintian reports tags beyond the accepted ones"
  fi
else
  echo "lintian not installed: not run"
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_files() { # package, paths...
  local package=$1
  shift
  dpkg-deb -c "$(deb "$package")" | awk '{ print $6 }' | sed 's#^\./#/#' >"$scratch/$package.files"
  for path in "$@"; do
    grep -qx "$path" "$scratch/$package.files" || fail "$package lacks $path"
  done
}
expect_files libplc-module1 "/usr/lib/$multiarch/libplc_module.so.1"
expect_files libplc-module-dev /usr/include/plc_module.h "/usr/lib/$multiarch/libplc_module.so" \
  "/usr/lib/$multiarch/pkgconfig/plc_module.pc" "/usr/lib/$multiarch/cmake/plc_module/plc_moduleConfig.cmake"
expect_files plc-host /usr/bin/plc-host /lib/systemd/system/plc-host.service /usr/lib/sysusers.d/plc-host.conf \
  /usr/lib/tmpfiles.d/plc-host.conf /etc/default/plc-host /usr/share/man/man1/plc-host.1.gz \
  /usr/share/doc/plc-host/README.Debian
expect_files plc-module-common /usr/share/plc_module/plc_module_variables.csv /usr/share/plc_module/plc_module_modbus.csv
# Its only libraries are its private pair for the web panel's HTTPS.
for name in ssl crypto; do
  grep -qx "/usr/lib/$multiarch/plc-host/libplc-host-$name.so" "$scratch/plc-host.files" ||
    fail "plc-host lacks its libplc-host-$name.so"
done
! grep '\.so' "$scratch/plc-host.files" | grep -v "^/usr/lib/$multiarch/plc-host/libplc-host-[a-z]*\.so$" | grep -q . ||
  fail "plc-host carries a library"
! grep -q '^/usr/share/plc_module/' "$scratch/plc-host.files" || fail "plc-host carries the module's data files"
[ "$(dpkg-deb -f "$(deb plc-module-common)" Architecture)" = all ] || fail "plc-module-common is not Architecture: all"
for package in plc-host libplc-module-dev; do
  dpkg-deb -f "$(deb "$package")" Depends | grep -q 'plc-module-common (= ' || fail "$package does not depend on plc-module-common"
done
dpkg-deb -I "$(deb plc-host)" control | grep -q '^Section: electronics$' || fail "plc-host is not in Section electronics"
dpkg-deb -f "$(deb plc-host)" Built-Using | grep -q "^dygraphs (= " ||
  fail "plc-host does not name the chart library it carries (Built-Using)"
for package in libplc-module1 plc-host; do
  [ -e "$(deb "$package-dbgsym")" ] || fail "no $package-dbgsym"
done
dpkg-deb -I "$(deb libplc-module1)" shlibs | grep -qx 'libplc_module 1 libplc-module1 (>= 1.0.0)' ||
  fail "shlibs: $(dpkg-deb -I "$(deb libplc-module1)" shlibs)"
dpkg-deb -I "$(deb libplc-module1)" triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
dpkg-deb -f "$(deb plc-host)" Depends | grep -q 'libplc-module1 (>= ' || fail "plc-host does not depend on the module"
dpkg-deb -I "$(deb plc-host)" conffiles | grep -qx /etc/default/plc-host || fail "/etc/default/plc-host is no conffile"

root=$scratch/root
for package in libplc-module1 libplc-module-dev plc-host; do
  dpkg-deb -x "$(deb "$package")" "$root"
done
dpkg-deb -x "$(deb plc-module-common)" "$root"
grep -qx 'prefix=/usr' "$root/usr/lib/$multiarch/pkgconfig/plc_module.pc" || fail "plc_module.pc prefix is not /usr"
# The -dev files point at the data of plc-module-common.
grep -qx 'datadir=${prefix}/share/plc_module' "$root/usr/lib/$multiarch/pkgconfig/plc_module.pc" ||
  fail "plc_module.pc datadir: $(grep datadir= "$root/usr/lib/$multiarch/pkgconfig/plc_module.pc")"
grep -q 'plc_module_DATA_DIR "${PACKAGE_PREFIX_DIR}/share/plc_module"' \
  "$root/usr/lib/$multiarch/cmake/plc_module/plc_moduleConfig.cmake" || fail "plc_moduleConfig.cmake names another data folder"
echo "data files: in plc-module-common (Architecture: all), named by plc_module.pc and plc_moduleConfig.cmake"

# Licence: machine-readable, Apache-2.0 for the project, the chart library
# compiled into plc-host under its MIT notice.
for package in libplc-module1 libplc-module-dev plc-module-common plc-host; do
  copyright=$root/usr/share/doc/$package/copyright
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: copyright not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$copyright" || fail "$package: no Apache-2.0 in its copyright"
  ! grep -qi 'all rights reserved' "$copyright" || fail "$package: copyright still reserves all rights"
done
awk '/^Files: .*web_assets/ { files = 1 } files && /^License: MIT$/ { found = 1 } END { exit !found }' \
  "$root/usr/share/doc/plc-host/copyright" || fail "plc-host copyright: no MIT entry for the chart library"
grep -q 'Permission is hereby granted, free of charge' "$root/usr/share/doc/plc-host/copyright" ||
  fail "plc-host copyright: no MIT text"
grep -aq 'Dygraph' "$root/usr/bin/plc-host" || fail "plc-host carries no chart library: its copyright entry is stale"

# The symbols file: shipped, and checked in the build at the level where a
# symbol more (not only one less) fails. The check is run again here on the
# packaged library, as the build ran it, and once with a symbol left out of
# the file, which must fail.
dpkg-deb -I "$(deb libplc-module1)" symbols >"$scratch/symbols"
grep -q '^ startPLC@Base 1.0.0$' "$scratch/symbols" || fail "no symbols file in libplc-module1"
grep -qE 'dh_makeshlibs.*-c4|dpkg-gensymbols.*-c4' "$1/build-1.log" || fail "the build did not check the symbols at level 4"
gensymbols() { # symbols file, extra arguments
  mkdir -p "$scratch/gen/debian"
  cp "$source_dir/packaging/debian/control" "$source_dir/packaging/debian/changelog" "$scratch/gen/debian/"
  (cd "$scratch/gen" && dpkg-gensymbols -c4 -plibplc-module1 -v1.0.0 -I"$1" \
     -e"$root/usr/lib/$multiarch/libplc_module.so.1" -O"$scratch/gen/out" >"$scratch/gen/log" 2>&1)
}
gensymbols "$source_dir/packaging/debian/libplc-module1.symbols" || { cat "$scratch/gen/log"; fail "dpkg-gensymbols -c4 on the packaged library"; }
grep -v '^ startPLC@Base' "$source_dir/packaging/debian/libplc-module1.symbols" >"$scratch/one-less.symbols"
! gensymbols "$scratch/one-less.symbols" || fail "dpkg-gensymbols -c4 let a symbol missing from the file pass"
echo "symbols: $(grep -c '@Base' "$scratch/symbols") symbols shipped, checked at level 4 in the build"

# The suite ran in the first build (dh_auto_test), not in the nocheck one.
grep -qE '^100% tests passed, 0 tests failed out of [0-9]+' "$1/build-1.log" ||
  fail "dh_auto_test did not run the suite to the end: $(grep -E 'tests (passed|failed)' "$1/build-1.log" | tail -1)"
! grep -qE 'tests passed|dh_auto_test.*ctest|Test project' "$1/build-2.log" || fail "DEB_BUILD_OPTIONS=nocheck still ran the suite"
echo "build: $(grep -E '^100% tests passed' "$1/build-1.log"), none with nocheck"

# The manual page: its added sections, plain value names.
man_page=$(zcat "$root/usr/share/man/man1/plc-host.1.gz")
for section in 'EXIT STATUS' FILES 'SEE ALSO'; do
  grep -q "^\.SH \"*$section\"*\$" <<<"$man_page" || fail "manual page has no $section"
done
! grep -qE 'UINT|INT:|TEXT|in \[' <<<"$man_page" || fail "manual page shows parser types: $(grep -E 'UINT|INT:|TEXT|in \[' <<<"$man_page" | head -3)"
for program in usr/bin/plc-host "usr/lib/$multiarch/libplc_module.so.1"; do
  readelf -S -d -s --wide "$root/$program" >"$scratch/readelf"
  ! grep -q '\.debug_info' "$scratch/readelf" || fail "$program is not stripped"
  grep -qE 'BIND_NOW|FLAGS.*NOW' "$scratch/readelf" || fail "$program: no bindnow"
  grep -q '__stack_chk_fail' "$scratch/readelf" || fail "$program: no stack protector"
  grep -qE '__[a-z_]+_chk@' "$scratch/readelf" || fail "$program: no fortified calls"
done
echo "packages: files, shlibs, triggers, stripped and hardened programs as expected"

# The unit: each line the service needs, each line of the sandbox.
unit=$root/lib/systemd/system/plc-host.service
while read -r line; do
  grep -qxF "$line" "$unit" || fail "unit lacks '$line'"
done <<'TABLE'
User=plc-host
StateDirectory=plc-host
WorkingDirectory=/var/lib/plc-host
Documentation=man:plc-host(1)
EnvironmentFile=-/etc/default/plc-host
ExecStart=/usr/bin/plc-host --dir /var/lib/plc-host $PLC_HOST_OPTIONS
Restart=on-failure
RestartPreventExitStatus=2 3 5
LimitRTPRIO=99
LimitMEMLOCK=infinity
NoNewPrivileges=yes
CapabilityBoundingSet=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
RestrictRealtime=no
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged
TABLE
! grep -qE '^(User=root|AmbientCapabilities=.+|MemoryDenyWriteExecute=yes|PrivateNetwork=yes)' "$unit" ||
  fail "unit grants rights or takes away what the host needs"
grep -qx 'PLC_HOST_OPTIONS=""' "$root/etc/default/plc-host" || fail "default options are not empty"
grep -qx 'PLC_HOST_RESTART_ON_UPGRADE=yes' "$root/etc/default/plc-host" || fail "an upgrade does not restart by default"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not available: unit not verified"
  exit 0
fi
# The calls --rt-priority, --cpu and --lock-memory make pass the filter:
# in groups of the service set, none of them in the denied set.
systemd-analyze syscall-filter @system-service @privileged >"$scratch/filters"
in_set() { awk -v set="$1" -v item="$2" '/^@/ { current = $1 } current == set && $1 == item { found = 1 } END { exit !found }' "$scratch/filters"; }
for entry in @resources:sched_setscheduler @resources:sched_setaffinity @resources:setrlimit @memlock:mlockall; do
  group=${entry%%:*} call=${entry#*:}
  systemd-analyze syscall-filter "$group" | grep -qE "^ +$call$" || fail "$group lacks $call"
  in_set @system-service "$group" || fail "@system-service lacks $group"
  ! in_set @privileged "$group" && ! in_set @privileged "$call" || fail "@privileged holds $call"
done
mkdir -p "$scratch/units"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$scratch/units/plc-host.service"
systemd-analyze verify --man=no "$scratch/units/plc-host.service" >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$scratch/verify.log" ] || { cat "$scratch/verify.log"; fail "systemd-analyze verify warns"; }
# The restart policy as systemd reads it: verify parses these lines (a copy
# with each of them spoilt warns on each), timespan gives the times.
restart_keys='RestartPreventExitStatus|StartLimitBurst|StartLimitIntervalSec|RestartSec'
mkdir -p "$scratch/spoilt"
sed -E "s/^($restart_keys)=.*/\1=spoilt/" "$scratch/units/plc-host.service" >"$scratch/spoilt/plc-host.service"
systemd-analyze verify --man=no "$scratch/spoilt/plc-host.service" >"$scratch/spoilt.log" 2>&1 || true
for key in RestartPreventExitStatus StartLimitBurst StartLimitIntervalSec RestartSec; do
  line=$(grep -n "^$key=" "$scratch/spoilt/plc-host.service" | cut -d: -f1)
  grep -q "plc-host.service:$line: " "$scratch/spoilt.log" || { cat "$scratch/spoilt.log"; fail "systemd does not read $key"; }
done
setting() { sed -n "s/^$1=//p" "$scratch/units/plc-host.service"; }
microseconds() { systemd-analyze timespan "$1" | sed -n 's/^ *μs: //p'; }
burst=$(setting StartLimitBurst) interval=$(microseconds "$(setting StartLimitIntervalSec)")
restart_sec=$(microseconds "$(setting RestartSec)")
# A host that fails at once starts every RestartSec: BURST starts fall
# within the interval, and the next start is refused.
[ -n "$burst" ] && [ -n "$interval" ] && [ -n "$restart_sec" ] || fail "no start limit or restart delay"
(( (burst - 1) * restart_sec < interval )) ||
  fail "a crash loop never trips the start limit: $burst starts need $(( (burst - 1) * restart_sec / 1000000 ))s, interval $(( interval / 1000000 ))s"
for status in $(setting RestartPreventExitStatus); do
  [[ $status =~ ^[0-9]+$ ]] || fail "RestartPreventExitStatus names $status"
  grep -q "^\.B $status\$" <<<"$man_page" || fail "exit status $status not in the manual page"
done
echo "unit: restart prevented on $(setting RestartPreventExitStatus), a crash loop stops after $burst starts in $(( (burst - 1) * restart_sec / 1000000 ))s (limit $(( interval / 1000000 ))s)"
systemd-analyze security --offline=true "$scratch/units/plc-host.service" >"$scratch/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for plc-host.service: \([0-9.]*\).*/\1/p' "$scratch/security.log")
[ -n "$exposure" ] || { cat "$scratch/security.log"; fail "no exposure figure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { grep '✗' "$scratch/security.log"; fail "exposure $exposure > 2.0"; }
echo "unit: verified, call filter keeps the real-time calls, exposure $exposure"
