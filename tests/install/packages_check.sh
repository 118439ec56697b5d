#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# packages_check.sh - what the Debian packages hold, checked without
# installing them: lintian (only the tags listed as accepted in docs/packages.md
# may appear, none of them an error or a warning), the files of each
# package, the shlibs entry, the hardening of both programs, the service
# unit's settings against the table below, and `systemd-analyze` on the
# unit (verify; security exposure at most 2.0).
#   packages_check.sh OUT   (OUT of packages_build.sh)
set -euo pipefail
debs=$1/1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plc-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
deb() { ls "$debs"/"$1"_*.deb; }

# lintian: info tags accepted (docs/packages.md, "Debian packages"), nothing else.
accepted='no-symbols-control-file|package-supports-alternative-init-but-no-init.d-script|spelling-error-in-binary proces process'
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
  /usr/lib/tmpfiles.d/plc-host.conf /etc/default/plc-host /usr/share/plc_module/plc_module_variables.csv \
  /usr/share/man/man1/plc-host.1.gz
! grep -q '\.so' "$scratch/plc-host.files" || fail "plc-host carries a library"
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
grep -qx 'prefix=/usr' "$root/usr/lib/$multiarch/pkgconfig/plc_module.pc" || fail "plc_module.pc prefix is not /usr"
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
EnvironmentFile=-/etc/default/plc-host
ExecStart=/usr/bin/plc-host --dir /var/lib/plc-host $PLC_HOST_OPTIONS
Restart=on-failure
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
systemd-analyze security --offline=true "$scratch/units/plc-host.service" >"$scratch/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for plc-host.service: \([0-9.]*\).*/\1/p' "$scratch/security.log")
[ -n "$exposure" ] || { cat "$scratch/security.log"; fail "no exposure figure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { grep '✗' "$scratch/security.log"; fail "exposure $exposure > 2.0"; }
echo "unit: verified, call filter keeps the real-time calls, exposure $exposure"
