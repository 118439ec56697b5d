#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# build-debs.sh - the Debian packages of this source tree, built the
# distribution's way: the sources (tracked and new files, no build folders)
# are copied into TREE with packaging/debian as its debian/ folder, and
# dpkg-buildpackage builds libplc-module1, libplc-module-dev, plc-host and
# their -dbgsym packages there. The .deb and .ddeb files land in OUTDIR.
#
#   packaging/build-debs.sh [--version V] [--tree TREE] OUTDIR
#
# --version V  a changelog entry for V on top (an upgrade build); with a TREE
#              that was built before, only the packages are made again.
# --tree TREE  where to build (default: a fresh temporary folder, removed).
# Needs the Build-Depends of packaging/debian/control (scripts/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
version="" tree=""
while [ $# -gt 1 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    *) echo "build-debs.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
if [ -z "$tree" ]; then
  tree=$(mktemp -d "${TMPDIR:-/tmp}/plc-debs.XXXXXX")
  trap 'rm -rf "$tree"' EXIT
fi
mkdir -p "$tree"
tree=$(cd "$tree" && pwd)
src=$tree/plc-module

built_before=no
if [ -f "$src/debian/rules" ] && ls "$src"/debian/*.debhelper.log >/dev/null 2>&1; then
  built_before=yes
else
  rm -rf "$src"
  mkdir -p "$src"
  if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z -co --exclude-standard | grep -zv '^build' |
       xargs -0 cp --parents -t "$src" 2>/dev/null) || true
  else
    (cd "$source_dir" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$src"
  fi
  cp -r "$source_dir/packaging/debian" "$src/debian"
fi

if [ -n "$version" ]; then
  { printf 'plc-module (%s) unstable; urgency=medium\n\n  * Rebuilt as %s.\n\n' "$version" "$version"
    printf ' -- %s  %s\n\n' "$(sed -n 's/^Maintainer: //p' "$src/debian/control")" "$(date -R)"
    cat "$src/debian/changelog"; } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
fi

jobs=${PLC_DEB_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
args=(-b -uc -us)
if [ "$built_before" = yes ]; then
  # Same build, new packages: the packaging steps run again, the compile
  # finds nothing to do.
  rm -f "$src"/debian/*.debhelper.log "$src"/debian/debhelper-build-stamp "$src"/debian/files
  args+=(-nc)
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage "${args[@]}") \
  >"$tree/build.log" 2>&1 || { tail -n 60 "$tree/build.log" >&2; echo "dpkg-buildpackage failed (log $tree/build.log)" >&2; exit 1; }
mv "$tree"/*.deb "$tree"/*.buildinfo "$tree"/*.changes "$out/"
ls "$out"
