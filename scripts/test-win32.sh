#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the module as a 32-bit Windows DLL (MinGW-w64, i686) with the
# whole GoogleTest suite and plc-host.exe, checks the DLL's export table
# against the names that include/plc_module.h declares with PLC_API, runs
# the suite under 32-bit Wine through ctest, makes the Windows zip twice
# (relinked in between: the two must be the same byte for byte, dated by
# the last commit) and then runs the demo end to end with plc-host.exe
# unpacked into a folder whose name has spaces and letters beyond ASCII,
# its retain directory in another such folder (ramp, clean stop, retain
# file, restore on the next run, the program commands with a quoted path,
# the audit trail). Installs what is missing first (Debian packages,
# non-interactive).
#
#   scripts/test-win32.sh [extra ctest arguments]
#   scripts/test-win32.sh --build-only   (packages and the cross builds only)
#
# Environment: PLC_WIN32_BUILD (build folder, default build-win32),
# PLC_WIN32_JOBS (parallel jobs, default the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=${PLC_WIN32_BUILD:-$source_dir/build-win32}
jobs=${PLC_WIN32_JOBS:-$(nproc)}
triple=i686-w64-mingw32
started=$SECONDS
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi

step() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }
# Run quietly into a log; show the log when the command fails.
quietly() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# ---- packages --------------------------------------------------------------
step "packages"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(cmake ninja-build googletest g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
          binutils-mingw-w64-i686 wine wine32:i386 libcli11-dev nlohmann-json3-dev python3)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
  fi
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- GoogleTest for the target ----------------------------------------------
# Built once per build folder from the sources Debian installs, with the
# posix-flavour compilers (the win32 flavour has no std::mutex).
toolchain=$source_dir/cmake/toolchains/mingw-i686.cmake
gtest_prefix=$build_dir/googletest
gtest_stamp=$gtest_prefix/.built-from-$(dpkg-query -W -f='${Version}' googletest)
if [ ! -f "$gtest_stamp" ]; then
  step "GoogleTest cross build"
  rm -rf "$gtest_prefix" "$build_dir/googletest-build"
  mkdir -p "$build_dir"
  gtest_log=$build_dir/googletest-build.log
  quietly "$gtest_log" cmake -S /usr/src/googletest -B "$build_dir/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON
  quietly "$gtest_log" cmake --build "$build_dir/googletest-build" -j "$jobs"
  quietly "$gtest_log" cmake --install "$build_dir/googletest-build"
  touch "$gtest_stamp"
fi

# ---- the module and the suite -----------------------------------------------
step "cross build"
# Programs and the DLL share one folder, so the tests and plc-host.exe find
# plc_module.dll. -O1 without debug information: the build is there to be
# tested under Wine, and compiles in two thirds of the time of -O2.
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
  -DPLC_WERROR=ON -DPLC_BUILD_HOST=ON -DPLC_BUILD_BENCH=OFF -DPLC_BUILD_FUZZ=OFF \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build_dir/bin" >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log" >&2; exit 1; }
grep -E '^-- Windows build:' "$build_dir/configure.log" || true
cmake --build "$build_dir" -j "$jobs"
dll=$build_dir/bin/plc_module.dll
[ "$build_only" -eq 0 ] || exit 0

# ---- export table -------------------------------------------------------------
step "export table"
"$triple-objdump" -p "$dll" >"$build_dir/plc_module.objdump"
awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
     table && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
     table { table = 0 }' "$build_dir/plc_module.objdump" | sort >"$build_dir/exported.txt"
# A function is named by the identifier before its '(', a data object by
# the one before its '[' or ';' (comments and the PLC_API macro lines aside).
grep -E '^[[:space:]]*PLC_API ' include/plc_module.h |
  sed -e 's#/\*.*##' -e 's/[][(;].*//' |
  awk '{ name = $NF; gsub(/\*/, "", name); print name }' | sort -u >"$build_dir/declared.txt"
declared_count=$(wc -l <"$build_dir/declared.txt")
if [ "$declared_count" -lt 90 ]; then
  echo "reading the header found only $declared_count names" >&2
  exit 1
fi
if ! diff -u "$build_dir/declared.txt" "$build_dir/exported.txt" >"$build_dir/exports.diff"; then
  echo "plc_module.dll exports differ from the header (- declared only, + exported only):" >&2
  grep -E '^[-+][^-+]' "$build_dir/exports.diff" >&2
  exit 1
fi
# Undecorated: neither stdcall (@n) nor leading-underscore forms.
if grep -qE '@' "$build_dir/exported.txt"; then
  echo "decorated export names:" >&2
  grep -E '@' "$build_dir/exported.txt" >&2
  exit 1
fi
# The host must be able to load the DLL on a bare system, and plc-host.exe
# must start there: the C++ runtime is linked into both, so only system
# DLLs may be imported (bcrypt.dll: the system's CNG provider, for the
# SHA-256 that plc-host shows of the module in place).
host_exe=$build_dir/bin/plc-host.exe
"$triple-objdump" -p "$host_exe" >"$build_dir/plc-host.objdump"
for objdump in "$build_dir/plc_module.objdump" "$build_dir/plc-host.objdump"; do
  for dll_name in $(awk '/DLL Name:/ { print tolower($3) }' "$objdump" | sort -u); do
    case "$dll_name" in
      kernel32.dll | msvcrt.dll | winmm.dll | bcrypt.dll | api-ms-win-*) ;;
      *) echo "$(basename "$objdump" .objdump) imports $dll_name" >&2; exit 1 ;;
    esac
  done
done
imports=$(awk '/DLL Name:/ { print tolower($3) }' "$build_dir/plc_module.objdump" | sort -u)
echo "exports: $declared_count names, exactly the header's; imports: $(echo $imports)"

# ---- the suite under Wine -----------------------------------------------------
step "tests under Wine"
wine_home=$(mktemp -d "${TMPDIR:-/tmp}/plc-wine.XXXXXX")
export WINEPREFIX=$wine_home/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_home"
}
trap cleanup EXIT
# One wineserver for the whole run instead of one start per test process;
# the first start fills the prefix, once, before the parallel tests.
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 300 "$@"

# ---- the Windows zip ----------------------------------------------------------
step "Windows zip, twice"
# Made, the programs linked again (a new time stamp in their headers), made
# again: the same bytes, dated by the last commit (cpack's SOURCE_DATE_EPOCH).
make_zip() {
  rm -rf "$build_dir/packages"
  quietly "$build_dir/cpack.log" env -u SOURCE_DATE_EPOCH cpack --config "$build_dir/CPackConfig.cmake"
  ls "$build_dir"/packages/plc-host-*-win32.zip
}
first_zip=$build_dir/plc-host-first.zip
cp "$(make_zip)" "$first_zip"
rm -f "$build_dir/bin/plc-host.exe" "$build_dir/bin/plc_module.dll"
cmake --build "$build_dir" -j "$jobs" --target plc-host plc_module >/dev/null
zip_file=$(make_zip)
cmp "$first_zip" "$zip_file" || { echo "two builds of the Windows zip differ" >&2; exit 1; }
epoch=$(git -C "$source_dir" log -1 --format=%ct)
echo "zip: two builds byte-identical ($(sha256sum "$zip_file" | cut -c1-16)...), dated $(date -u -d "@$epoch" '+%F %T') (last commit)"
# Unpacked where a path has spaces and letters beyond ASCII.
unpacked="$wine_home/Übung Jürgen"
python3 - "$zip_file" "$unpacked" "$epoch" <<'PY'
import pathlib, sys, time, zipfile
zip_path, target, epoch = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
with zipfile.ZipFile(zip_path) as z:
    z.extractall(target)
    names = z.namelist()
top = {n.split("/")[0] for n in names}
want = {"plc-host.exe", "plc_module.dll", "plc_module_variables.csv", "plc_module_modbus.csv", "README.md", "LICENSE"}
files = {n.split("/", 1)[1] for n in names if "/" in n and not n.endswith("/")}
problems = []
if len(top) != 1:
    problems.append(f"not one top folder: {sorted(top)}")
if files != want:
    problems.append(f"files {sorted(files)}, want {sorted(want)}")
folder = target / next(iter(top))
for name in ("plc-host.exe", "plc_module.dll"):
    data = (folder / name).read_bytes()
    for text in ("FileVersion", "ProductVersion", "OriginalFilename", "CompanyName", "LegalCopyright",
                 "Apache License 2.0", name):
        if text.encode("utf-16-le") not in data:
            problems.append(f"{name}: no '{text}' in its version resource")
    # The PE header's time stamp (COFF header, 8 bytes past "PE\0\0").
    pe = int.from_bytes(data[0x3C:0x40], "little")
    stamp = int.from_bytes(data[pe + 8:pe + 12], "little")
    if stamp != epoch:
        problems.append(f"{name}: time stamp {stamp}, not the last commit's {epoch}")
manifest = (folder / "plc-host.exe").read_bytes()
for text in ('level="asInvoker"', '<activeCodePage', '>UTF-8</activeCodePage>'):
    if text.encode() not in manifest:
        problems.append(f"plc-host.exe: its manifest lacks {text}")
with zipfile.ZipFile(zip_path) as z:
    dates = {i.date_time for i in z.infolist()}
want_date = time.gmtime(epoch)[:6]
if any(abs(time.mktime(d + (0, 0, -1)) - time.mktime(want_date + (0, 0, -1))) > 2 for d in dates):
    problems.append(f"zip entries dated {sorted(dates)}, not the last commit {want_date}")
if problems:
    sys.exit("Windows zip: " + "; ".join(problems))
print(f"zip: {pathlib.Path(zip_path).name}, {pathlib.Path(zip_path).stat().st_size} bytes, "
      f"{len(files)} files in {folder.name}/, version resources on both programs, plc-host.exe's manifest")
PY
zip_dir=$(ls -d "$unpacked"/*/)
for program in plc-host.exe plc_module.dll; do
  if "$triple-objdump" -h "$zip_dir/$program" | grep -q '\.debug_'; then
    echo "$program in the zip is not stripped" >&2
    exit 1
  fi
done
echo "zip: programs stripped ($(du -k "$zip_dir/plc-host.exe" | cut -f1) KiB plc-host.exe, $(du -k "$zip_dir/plc_module.dll" | cut -f1) KiB plc_module.dll)"

# ---- the demo with plc-host.exe under Wine ------------------------------------
# From the unpacked zip, started from another folder: the host finds the
# DLL and the variable list beside itself.
step "plc-host.exe demo under Wine, from the unpacked zip"
host_exe=${zip_dir%/}/plc-host.exe
# Its help is Windows': the DLL's name, the console's stop keys, the
# quoting rule with a Windows path; nothing Windows refuses.
wine "$host_exe" --help </dev/null >"$build_dir/help.out" 2>&1 || { cat "$build_dir/help.out" >&2; exit 1; }
for expected in "plc_module.dll beside plc-host" "Ctrl+C, Ctrl+Break" 'load "C:\PLC Test Folder\copy.dll"'; do
  grep -qF "$expected" "$build_dir/help.out" || { cat "$build_dir/help.out" >&2; echo "--help lacks '$expected'" >&2; exit 1; }
done
for refused in libplc_module.so SIGTERM SIGHUP --rt-priority --lock-memory --cpu; do
  ! grep -qF -- "$refused" "$build_dir/help.out" || { cat "$build_dir/help.out" >&2; echo "--help names $refused" >&2; exit 1; }
done
echo "help: plc_module.dll, Ctrl+C and Ctrl+Break, the quoting rule; no POSIX signals, no real-time options"
demo_dir="$wine_home/Run ä dir"
mkdir -p "$demo_dir"
cd "$demo_dir"
# HIGH_REQUEST forced TRUE: LEVEL ramps 29000 -> 50000 in about 3 s, then
# HIGH_ACTIVE falls; --for leaves room for a busy machine.
wine "$host_exe" --dir "$demo_dir" --cold --force HIGH_REQUEST=TRUE --watch LEVEL,HIGH_ACTIVE --for 8s --jsonl \
  </dev/null >"$build_dir/demo.jsonl" 2>"$build_dir/demo.err" ||
  { cat "$build_dir/demo.err" >&2; echo "plc-host.exe demo failed" >&2; exit 1; }
python3 - "$build_dir/demo.jsonl" "$build_dir/demo.err" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
err = open(sys.argv[2]).read()
levels = [r["values"]["LEVEL"] for r in rows]
active = [r["values"]["HIGH_ACTIVE"] for r in rows]
steps = sorted(set(levels))
problems = []
if not levels or levels[0] != 29000 or max(levels) != 50000:
    problems.append(f"LEVEL from {levels[:1]} to {max(levels, default=None)}, want 29000 -> 50000")
if steps != list(range(29000, 50001, 1000)):
    problems.append(f"LEVEL steps {steps}")
if True not in active or active[-1] is not False:
    problems.append("HIGH_ACTIVE did not rise and fall")
if "stopped" not in err:
    problems.append("no clean stop")
if problems:
    sys.exit("plc-host.exe demo: " + "; ".join(problems) + "\n" + err)
print(f"demo: LEVEL {levels[0]} -> {max(levels)} in {len(steps) - 1} steps, HIGH_ACTIVE fell, clean stop")
PY
[ -s "$demo_dir/retain_buffer_file" ] || { echo "plc-host.exe wrote no retain file" >&2; exit 1; }
# The second run also takes its commands from a pipe and ends on "quit".
printf 'stats\nquit\n' | wine "$host_exe" --dir "$demo_dir" --for 60s >"$build_dir/demo-restart.out" 2>&1 ||
  { cat "$build_dir/demo-restart.out" >&2; exit 1; }
grep -q "retain: values restored from retain_buffer_file" "$build_dir/demo-restart.out" ||
  { cat "$build_dir/demo-restart.out" >&2; echo "second run did not restore the primary file" >&2; exit 1; }
grep -q "stopping (quit)" "$build_dir/demo-restart.out" ||
  { cat "$build_dir/demo-restart.out" >&2; echo "second run did not stop on quit" >&2; exit 1; }
grep -qF "retain directory: $(winepath -w "$demo_dir")" "$build_dir/demo-restart.out" ||
  { cat "$build_dir/demo-restart.out" >&2; echo "the start does not name the retain directory" >&2; exit 1; }
echo "restart: values restored from retain_buffer_file; stopped by quit from a pipe; retain directory named"
# The program commands: stop, a cold start, a load of a copy of the DLL
# from a folder with spaces and letters beyond ASCII, in double quotes
# (checked in a child plc-host.exe), and the rollback, one after the other.
copy_dir="$wine_home/PLC Test Folder Ü"
mkdir -p "$copy_dir"
cp "$dll" "$copy_dir/copy.dll"
copy_path=$(winepath -w "$copy_dir/copy.dll")
printf 'program\nstop\nstart cold\nload "%s"\nrollback\nquit\n' "$copy_path" |
  wine "$host_exe" --dir "$demo_dir" --for 120s >"$build_dir/demo-program.out" 2>&1 ||
  { cat "$build_dir/demo-program.out" >&2; exit 1; }
for expected in "program: running, " "program: program stopped" "program: program started cold" \
                "program: checking $copy_path" \
                "program: copy.dll (sha256 " "): program 2 in place and running (retained values kept)" \
                "program: back to program 1 plc_module.dll (sha256 " ") with its retain files, running"; do
  grep -qF "$expected" "$build_dir/demo-program.out" ||
    { cat "$build_dir/demo-program.out" >&2; echo "program commands: no '$expected'" >&2; exit 1; }
done
echo "program commands: stop, start cold, load \"$copy_path\" (checked in a child process), rollback"
# The audit trail in the retain directory holds each of them; no file or
# folder appeared under a garbled name (UTF-8 read as another code page).
python3 - "$demo_dir/audit.jsonl" <<'PY'
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
programs = [e for e in entries if e.get("action") == "program"]
names = [e.get("name") for e in programs]
problems = [f"no '{n}' in the audit trail" for n in ("stop", "start cold", "load", "rollback") if n not in names]
problems += [f"'{e['name']}' {e['value']}" for e in programs if e.get("value", "").startswith("refused")]
if problems:
    sys.exit("audit trail: " + "; ".join(problems) + f"\n{programs}")
print(f"audit trail: {len(programs)} program entries ({', '.join(names)}) in audit.jsonl")
PY
garbled=$(find "$wine_home" -path "$WINEPREFIX" -prune -o -name '*Ã*' -print)
[ -z "$garbled" ] || { echo "files under garbled names: $garbled" >&2; exit 1; }
[ -d "$demo_dir/programs" ] || { echo "no program store in $demo_dir" >&2; exit 1; }
step "done"
