#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the whole test suite:
#   plain   the suite in a RelWithDebInfo build (also builds the host and the
#           benchmarks; prefix /usr, so that the package test runs)
#   asan    the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#           with plc-host (no web panel) for the Modbus server's tests
#   tsan    the suite under ThreadSanitizer, the host's own tests and the
#           Modbus server's included
#   fuzz    a short run of each libFuzzer target (clang)
#   bench   each benchmark once with a tiny count (figures not judged)
#   win32   the 32-bit Windows DLL cross-built, its export table checked and
#           the suite run under Wine
# PLC_TEST_STAGES picks stages (default: all of them, in this order).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=${PLC_TEST_STAGES:-"plain asan tsan fuzz bench win32"}
jobs=${PLC_TEST_JOBS:-$(nproc)} # PLC_TEST_JOBS: parallel jobs (default: every processor)
export PLC_WIN32_JOBS=${PLC_WIN32_JOBS:-$jobs}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
logs=$(mktemp -d)
passed=0
failed=0
started=$SECONDS

stage() { printf '\n==== %s (%ds)\n' "$*" $((SECONDS - started)); }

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
  cmake -S . -B "$dir" -G Ninja -DPLC_WERROR=$werror "$@" >"$logs/configure-$(basename "$dir").log"
  cmake --build "$dir" -j "$jobs"
}

result=0
for s in $stages; do
  case $s in
    plain)
      stage "plain build and suite"
      configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLC_BUILD_BENCH=ON -DCMAKE_INSTALL_PREFIX=/usr
      run_ctest build plain || result=1 ;;
    asan)
      stage "AddressSanitizer + UndefinedBehaviorSanitizer"
      # plc-host is built for the Modbus server's tests; the web panel and
      # the host's unit tests are left to the plain and tsan stages (the
      # command-line files build without optimisation here), so the stage
      # builds about a third more than the module's suite alone. The install
      # checks stay in the plain stage: a consumer built without the
      # sanitizer cannot load an instrumented library.
      configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLC_SANITIZE=address -DPLC_BUILD_HOST=ON \
        -DPLC_BUILD_WEB=OFF -DPLC_BUILD_HOST_TESTS=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan asan -E '^install[.]' || result=1 ;;
    tsan)
      stage "ThreadSanitizer"
      # With the host: its session core, reader and subscriptions run here
      # too, and the Modbus server's end-to-end runs. Left out: the web
      # panel's runs, the program lifecycle's (over the panel too) and the
      # install checks (the plain stage runs them), and the
      # real-time tests, whose checks the sanitizer itself changes (it turns
      # mlockall into a no-op and starts threads of its own).
      configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLC_SANITIZE=thread -DPLC_BUILD_HOST=ON
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan tsan \
        -E '^(web_|program_lifecycle|program_durable_slot|install[.])|^Realtime|^HostRun[.]Realtime' || result=1 ;;
    fuzz)
      stage "fuzzing (short runs)"
      if [ -x tests/fuzz/run ]; then
        tests/fuzz/run --seconds "${PLC_FUZZ_SECONDS:-30}" || result=1
      fi ;;
    bench)
      stage "benchmarks (one tiny run each)"
      PLC_BENCH_BUILD=build bench/run --quick >"$logs/bench.log" 2>&1 || { cat "$logs/bench.log"; result=1; }
      tail -n 30 "$logs/bench.log" ;;
    win32)
      stage "32-bit Windows DLL under Wine"
      if [ -x scripts/test-win32.sh ]; then
        scripts/test-win32.sh 2>&1 | tee "$logs/win32.log" | grep -vE "^ +Start|Passed" || result=1
        [ "${PIPESTATUS[0]}" -eq 0 ] || result=1
        line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$logs/win32.log" | tail -1 || true)
        if [ -n "$line" ]; then
          total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
          bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
          passed=$((passed + total - bad)); failed=$((failed + bad))
        fi
      fi ;;
    *) echo "unknown stage $s"; result=1 ;;
  esac
done

stage "done"
echo "total: $passed passed, $failed failed"
exit "$result"
