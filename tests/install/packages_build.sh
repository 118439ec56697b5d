#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# packages_build.sh - the Debian packages of this source tree, twice: as
# configured (OUT/1, the plain suite run by dh_auto_test) and once more as
# a bumped version (OUT/2, the same build packaged again with
# DEB_BUILD_OPTIONS=nocheck and the nocheck profile), for the package checks
# and the upgrade; the two build logs are kept (OUT/build-1.log,
# OUT/build-2.log). Exits 77 (skipped) where the packaging tools are missing.
#   packages_build.sh SOURCE_DIR OUT
set -euo pipefail
source_dir=$1 out=$2
for tool in dpkg-buildpackage dh help2man; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (scripts/setup.sh): skipped"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
version=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
# The suite in the first build: the module's tests (the plain stage runs the
# whole suite beside this one); PLC_DEB_TEST_LABEL= runs all of it.
PLC_DEB_TEST_LABEL=${PLC_DEB_TEST_LABEL-module} "$source_dir/packaging/build-debs.sh" --tree "$out/tree" "$out/1"
cp "$out/tree/build.log" "$out/build-1.log"
DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck "$source_dir/packaging/build-debs.sh" --tree "$out/tree" --version "$version+1" "$out/2"
cp "$out/tree/build.log" "$out/build-2.log"
rm -rf "$out/tree"
for deb in "$out"/1/*.deb "$out"/2/*.deb; do
  printf '%-48s %8d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
