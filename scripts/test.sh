#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the whole test suite:
#   plain   the suite in a build with the Debian packages' flags (also builds
#           the host and the benchmarks; prefix /usr, so that the package test
#           runs)
#   asan    the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#           with plc-host (no web panel) for the Modbus server's tests
#   tsan    the suite under ThreadSanitizer, the host's own tests and the
#           Modbus server's included
#   fuzz    a short run of each libFuzzer target (clang)
#   bench   each benchmark once with a tiny count (figures not judged)
#   win32   the 32-bit Windows DLL cross-built, its export table checked and
#           the suite run under Wine
# PLC_TEST_STAGES picks stages (default: all of them, in this order).
#
# The stages' builds run one after the other in the background while the
# stages test (the tests spend most of their time waiting on processes,
# sockets and the cycle, so the processors are free for the compiler
# meanwhile); a stage whose build has not finished waits for it.
# PLC_TEST_OVERLAP=0 builds and tests one stage after the other. Each stage's build and test time, and
# the wait, are printed as it ends and again in a table at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# ccache in front of every compiler the run configures: the stages' build
# folders, and through the environment (CMake reads the launcher from it
# for each new build folder) the fuzz targets', the Windows cross build's
# and the package build's. The cache lives in the workspace; paths are
# taken relative to it, so a compile already made in another build folder,
# in this run or an earlier one, is reused. PLC_CCACHE=0 turns it off.
if [ "${PLC_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=${CCACHE_DIR:-$PWD/build-ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  # The package build runs under LC_ALL=C.UTF-8; the locale changes only
  # the language of the compiler's messages, so it is left out of the key.
  export CCACHE_SLOPPINESS=locale
  ccache --zero-stats >/dev/null
fi

stages=${PLC_TEST_STAGES:-"plain asan tsan fuzz bench win32"}
jobs=${PLC_TEST_JOBS:-$(nproc)} # PLC_TEST_JOBS: parallel jobs (default: every processor)
export PLC_WIN32_JOBS=${PLC_WIN32_JOBS:-$jobs}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
logs=$(mktemp -d)
passed=0
failed=0
started=$SECONDS

# Runs ctest in a build folder and adds its counts to the totals. A failed
# test is run once more with its output shown, so the log says what failed
# (its first failure still counts).
run_ctest() {
  local dir=$1 name=$2
  shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@" >"$logs/$name.log" 2>&1 || true
  grep -E "tests passed|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\*\*\*Skipped" "$logs/$name.log" || true
  local line total bad
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$logs/$name.log" | tail -1 || true)
  if [ -z "$line" ]; then
    tail -n 50 "$logs/$name.log"
    failed=$((failed + 1))
    return 1
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -ne 0 ]; then
    echo "---- output of the failed tests:"
    awk '/\*\*\*(Failed|Timeout|Exception)/ {show = 1; print; next}
         /^ *[0-9]+\/[0-9]+ Test +#|^ +Start +[0-9]+:/ {show = 0}
         show' "$logs/$name.log" | head -n 400
    echo "---- the failed tests, run again:"
    ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout 300 "$@" 2>&1 | tail -n 200 || true
    return 1
  fi
  return 0
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPLC_WERROR=$werror \
    -DCMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-}" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}" "$@" >"$logs/configure-$(basename "$dir").log"
  cmake --build "$dir" -j "$jobs"
}

# ---- the builds -------------------------------------------------------------
# The plain build compiles with the Debian package build's flags (build type
# None, dpkg-buildflags with debian/rules' hardening, CPPFLAGS appended as
# debhelper does for CMake, the same -Werror through PLC_WERROR), so that
# the package build among its tests finds every compile in the cache.
plain_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if command -v dpkg-buildflags >/dev/null; then
  deb_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  plain_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=$(deb_flags CFLAGS) $(deb_flags CPPFLAGS)"
               "-DCMAKE_CXX_FLAGS=$(deb_flags CXXFLAGS) $(deb_flags CPPFLAGS)")
fi
export PLC_WERROR=$werror
# The sanitizer builds at -O1 with line tables only (-g1): what the
# sanitizers' reports need, in half the compile time of -O2 -g; asserts on.
# GCC's maybe-uninitialized warning is known to misfire under the
# sanitizers' instrumentation; the plain build keeps it.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1 -Wno-maybe-uninitialized"
                 "-DCMAKE_CXX_FLAGS=-O1 -g1 -Wno-maybe-uninitialized")
# The build a stage needs (the benchmarks run over the plain build).
build_of() {
  case $1 in
    plain | bench) echo plain ;;
    asan | tsan | fuzz | win32) echo "$1" ;;
    *) echo none ;;
  esac
}

build_folder() {
  case $1 in
    plain)
      configure_and_build build "${plain_flags[@]}" -DPLC_BUILD_BENCH=ON -DCMAKE_INSTALL_PREFIX=/usr ;;
    asan)
      # plc-host is built for the Modbus server's tests; the web panel and
      # the host's unit tests are left to the plain and tsan stages (the
      # command-line files build without optimisation here), so the stage
      # builds about a third more than the module's suite alone.
      configure_and_build build-asan "${sanitizer_flags[@]}" -DPLC_SANITIZE=address -DPLC_BUILD_HOST=ON \
        -DPLC_BUILD_WEB=OFF -DPLC_BUILD_HOST_TESTS=OFF ;;
    tsan)
      configure_and_build build-tsan "${sanitizer_flags[@]}" -DPLC_SANITIZE=thread -DPLC_BUILD_HOST=ON ;;
    fuzz)
      PLC_TEST_JOBS=$jobs tests/fuzz/run --build-only ;;
    win32)
      scripts/test-win32.sh --build-only ;;
  esac
}

# The builds the chosen stages need, in stage order, each once.
builds=()
for s in $stages; do
  b=$(build_of "$s")
  [ "$b" = none ] || [[ " ${builds[*]} " == *" $b "* ]] || builds+=("$b")
done

# One build into its log, leaving "STATUS SECONDS" in $logs/built-NAME.
build_logged() {
  local name=$1 begun=$SECONDS status=0
  build_folder "$name" >"$logs/build-$name.log" 2>&1 </dev/null || status=$?
  echo "$status $((SECONDS - begun))" >"$logs/built-$name"
}

# One background job makes every build, one after the other, while the
# stages test. Each build's lock file is held (flock) from the start until
# that build has ended: a stage waits for its build by taking the lock.
start_builds() {
  [ "${PLC_TEST_OVERLAP:-1}" = 0 ] && return 0
  local b
  declare -A fd=()
  for b in "${builds[@]}"; do
    exec {f}>"$logs/lock-$b"
    flock "$f"
    fd[$b]=$f
  done
  (
    for b in "${builds[@]}"; do
      build_logged "$b"
      eval "exec ${fd[$b]}>&-"
    done
  ) &
  for b in "${builds[@]}"; do eval "exec ${fd[$b]}>&-"; done
}

# Waits for a stage's build; its seconds in build_seconds, the wait in
# waited. Fails (with the log's end shown) when the build failed.
await_build() {
  local name=$1 status begun=$SECONDS
  build_seconds=0
  waited=0
  [ "$name" = none ] && return 0
  if [ "${PLC_TEST_OVERLAP:-1}" = 0 ]; then
    [ -f "$logs/built-$name" ] || build_logged "$name"
  else
    flock "$logs/lock-$name" true
  fi
  waited=$((SECONDS - begun))
  read -r status build_seconds <"$logs/built-$name"
  grep -E "^-- Windows build:" "$logs/build-$name.log" || true
  if [ "$status" -ne 0 ]; then
    echo "---- the build of $name failed:"
    tail -n 60 "$logs/build-$name.log"
    return 1
  fi
}

# ---- the stages ---------------------------------------------------------------
run_tests() {
  case $1 in
    plain)
      run_ctest build plain ;;
    asan)
      # The install checks stay in the plain stage: a consumer built
      # without the sanitizer cannot load an instrumented library.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan asan -E '^install[.]' ;;
    tsan)
      # With the host: its session core, reader and subscriptions run here
      # too, and the Modbus server's end-to-end runs. Left out: the web
      # panel's runs, the program lifecycle's (over the panel too) and the
      # install checks (the plain stage runs them), and the
      # real-time tests, whose checks the sanitizer itself changes (it turns
      # mlockall into a no-op and starts threads of its own).
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan tsan \
        -E '^(web_|program_lifecycle|program_durable_slot|install[.])|^Realtime|^HostRun[.]Realtime' ;;
    fuzz)
      # The targets side by side, each for its seconds.
      PLC_TEST_JOBS=$jobs tests/fuzz/run --seconds "${PLC_FUZZ_SECONDS:-20}" ;;
    bench)
      local ok=0
      PLC_BENCH_BUILD=build bench/run --quick >"$logs/bench.log" 2>&1 || { cat "$logs/bench.log"; ok=1; }
      tail -n 30 "$logs/bench.log"
      return $ok ;;
    win32)
      local ok=0 line total bad
      scripts/test-win32.sh 2>&1 | tee "$logs/win32.log" | grep -vE "^ +Start|Passed" || ok=1
      [ "${PIPESTATUS[0]}" -eq 0 ] || ok=1
      line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$logs/win32.log" | tail -1 || true)
      if [ -n "$line" ]; then
        total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
        bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
        passed=$((passed + total - bad)); failed=$((failed + bad))
      fi
      return $ok ;;
  esac
}

describe() {
  case $1 in
    plain) echo "the suite in a plain build, with the host and the benchmarks" ;;
    asan) echo "AddressSanitizer + UndefinedBehaviorSanitizer" ;;
    tsan) echo "ThreadSanitizer" ;;
    fuzz) echo "fuzzing (short runs, the targets side by side)" ;;
    bench) echo "benchmarks (one tiny run each, over the plain build)" ;;
    win32) echo "32-bit Windows DLL under Wine" ;;
  esac
}

result=0
summary=()
start_builds
for s in $stages; do
  case $s in
    plain | asan | tsan | fuzz | bench | win32) ;;
    *) echo "unknown stage $s"; result=1; continue ;;
  esac
  printf '\n==== %s: %s (%ds)\n' "$s" "$(describe "$s")" $((SECONDS - started))
  outcome=ok
  tests_seconds=0
  if await_build "$(build_of "$s")"; then
    [ "$waited" -gt 0 ] && printf '==== %s: built in %ds (waited %ds)\n' "$s" "$build_seconds" "$waited"
    begun=$SECONDS
    run_tests "$s" || outcome=FAILED
    tests_seconds=$((SECONDS - begun))
  else
    outcome="build FAILED"
  fi
  [ "$outcome" = ok ] || result=1
  # A build shared with an earlier stage counts there.
  [ "$s" = bench ] && [[ " $stages " == *" plain "* ]] && build_seconds=0 waited=0
  printf '==== %s: %s, build %ds, tests %ds, waited for the build %ds\n' \
    "$s" "$outcome" "$build_seconds" "$tests_seconds" "$waited"
  summary+=("$(printf '%-8s %7d %7d %8d   %s' "$s" "$build_seconds" "$tests_seconds" "$waited" "$outcome")")
done
wait # the builds, should a stage have ended before them

printf '\n==== done (%ds)\n' $((SECONDS - started))
if [ "${PLC_TEST_OVERLAP:-1}" = 0 ]; then
  echo "seconds per stage (each built, then tested):"
else
  echo "seconds per stage (the builds run one after the other in the background, beside the tests):"
fi
printf '%-8s %7s %7s %8s   %s\n' stage build tests waited result
printf '%s\n' "${summary[@]}"
printf '%-8s %7s %7s %8s   (all stages, from the start)\n' wall "" "" $((SECONDS - started))
if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses|Cacheable calls)' | sed 's/^ */ccache: /' || true
fi
echo "total: $passed passed, $failed failed"
exit "$result"
