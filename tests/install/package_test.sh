#!/usr/bin/env bash
# package_test.sh - makes the Debian packages of a build (cpack), unpacks
# them into a scratch root (dpkg-deb -x), checks what lands where and what
# the service unit sets, and verifies the unit with systemd-analyze where
# it is available. Exits 77 (skipped) unless the build was configured for
# the /usr prefix the packages need.
#   package_test.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
[ "$prefix" = /usr ] || { echo "configured for $prefix, not /usr: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plc-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail cpack; }
module_deb=$(ls "$scratch"/out/plc-module_*.deb) host_deb=$(ls "$scratch"/out/plc-host_*.deb) ||
  fail "packages missing: $(ls "$scratch/out")"
root=$scratch/root
for deb in "$module_deb" "$host_deb"; do
  dpkg-deb -x "$deb" "$root"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Package Version Depends | tr '\n' ' ')"
done
dpkg-deb -f "$host_deb" Depends | grep -q 'plc-module (= ' || fail "plc-host does not depend on plc-module"

arch_libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_in() {
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#^\./#/#')
  for path in "$@"; do
    grep -qx "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}
expect_in "$module_deb" /usr/include/plc_module.h "/$arch_libdir/libplc_module.so" \
  "/$arch_libdir/pkgconfig/plc_module.pc" "/$arch_libdir/cmake/plc_module/plc_moduleConfig.cmake" \
  /usr/share/plc_module/plc_module_variables.csv
soname=$(readelf -d "$root/$arch_libdir/libplc_module.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -f "$root/$arch_libdir/$soname" ] || fail "$soname not in plc-module"
expect_in "$host_deb" /usr/bin/plc-host /usr/lib/systemd/system/plc-host.service \
  /usr/lib/sysusers.d/plc-host.conf /etc/default/plc-host
dpkg-deb --ctrl-tarfile "$host_deb" | tar -tf - | grep -q '^\./postinst$' || fail "plc-host has no postinst"
dpkg-deb -I "$host_deb" conffiles | grep -qx /etc/default/plc-host || fail "/etc/default/plc-host is not a conffile"

# The service: its own user, state under /var/lib, restart on failure, the
# limits the real-time options need, options from /etc/default; nothing
# secret and no network service switched on by default.
unit=$root/usr/lib/systemd/system/plc-host.service
for line in User=plc-host StateDirectory=plc-host Restart=on-failure LimitRTPRIO=99 \
            LimitMEMLOCK=infinity EnvironmentFile=-/etc/default/plc-host; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -q '^ExecStart=/usr/bin/plc-host --dir /var/lib/plc-host \$PLC_HOST_OPTIONS$' "$unit" || fail "unit ExecStart"
! grep -qE '^(User=root|AmbientCapabilities|--id)' "$unit" || fail "unit runs privileged or holds an identifier"
grep -qx 'PLC_HOST_OPTIONS=""' "$root/etc/default/plc-host" || fail "default options are not empty"
grep -q '^u plc-host ' "$root/usr/lib/sysusers.d/plc-host.conf" || fail "no service user"

# Verified as this machine would load it, with the program path pointing
# into the scratch root (the packages are not installed here).
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$scratch/units"
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$scratch/units/plc-host.service"
  systemd-analyze verify --man=no "$scratch/units/plc-host.service" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
  [ ! -s "$scratch/verify.log" ] || { cat "$scratch/verify.log"; fail "systemd-analyze verify warns"; }
  echo "systemd-analyze verify: unit accepted"
else
  echo "systemd-analyze not available: unit not verified"
fi
echo "packages: layout and unit as expected"
