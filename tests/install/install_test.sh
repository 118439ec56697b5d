#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh - installs the build into a scratch root (DESTDIR) and
# uses it as an outside project would: a small C program built once with
# find_package(plc_module) and once with pkg-config, each run; then the
# installed plc-host runs briefly, finding its module and variable list
# in the installed tree by itself.
#   install_test.sh BUILD_DIR SOURCE_DIR PREFIX LIBDIR
set -euo pipefail
build=$1 source=$(cd "$2" && pwd) prefix=$3 libdir=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plc-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
installed=$root$prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
for f in include/plc_module.h "$libdir/libplc_module.so" "$libdir/pkgconfig/plc_module.pc" \
         "$libdir/cmake/plc_module/plc_moduleConfig.cmake" share/plc_module/plc_module_variables.csv bin/plc-host; do
  [ -e "$installed/$f" ] || fail "not installed: $f"
done
# The default Modbus map, where the build makes one.
if [ -e "$build/plc_module_modbus.csv" ]; then
  [ -e "$installed/share/plc_module/plc_module_modbus.csv" ] || fail "not installed: the default Modbus map"
fi
soname=$(readelf -d "$installed/$libdir/libplc_module.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libplc_module\.so\.[0-9]+$ ]] || fail "SONAME is '$soname', want libplc_module.so.N"
[ -e "$installed/$libdir/$soname" ] || fail "$soname not installed"

# Built against the installed tree only: the consumer lives in a copy.
cp -r "$source/tests/install/consumer" "$scratch/consumer"
check_consumer() {
  local program=$1 how=$2
  readelf -d "$program" | grep -q "NEEDED.*\[$soname\]" || fail "$how: consumer does not need $soname"
  LD_LIBRARY_PATH=$installed/$libdir "$program" >"$scratch/run.out" || fail "$how: consumer failed"
  grep -q '^base period 20000000 ns$' "$scratch/run.out" || fail "$how: output '$(cat "$scratch/run.out")'"
  echo "$how: built, linked to $soname, ran"
}
cmake -S "$scratch/consumer" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$installed" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/cmake.log" || { cat "$scratch/cmake.log"; fail "configure"; }
cmake --build "$scratch/with-cmake" >>"$scratch/cmake.log" || { cat "$scratch/cmake.log"; fail "build"; }
check_consumer "$scratch/with-cmake/consumer" find_package

# plc_module.pc names the plain prefix; pkg-config's sysroot points it into
# the scratch root.
pc() { PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$installed/$libdir/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent pkg-config "$@"; }
grep -qx "prefix=$prefix" "$installed/$libdir/pkgconfig/plc_module.pc" || fail "plc_module.pc has no plain prefix=$prefix"
flags=$(pc --cflags --libs plc_module)
[[ $flags == *"$installed/"* && $flags != *"$source"* ]] || fail "pkg-config flags '$flags' do not point into the installed tree"
cc -o "$scratch/with-pkg-config" "$scratch/consumer/consumer.c" $flags
check_consumer "$scratch/with-pkg-config" pkg-config

# The installed host, with no --module or --vars: LEVEL resolves by name.
"$installed/bin/plc-host" --cold --dir "$scratch/retain" --watch LEVEL --for 1s >"$scratch/host.out" 2>&1 </dev/null ||
  { cat "$scratch/host.out"; fail "installed plc-host failed"; }
grep -q "$libdir/libplc_module.so" "$scratch/host.out" || { cat "$scratch/host.out"; fail "installed plc-host did not use the installed module"; }
[ -s "$scratch/retain/retain_buffer_file" ] || fail "installed plc-host wrote no retain file"
echo "installed plc-host ran on the installed module"
