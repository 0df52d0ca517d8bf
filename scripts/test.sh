#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# plainly and with AddressSanitizer + UndefinedBehaviorSanitizer.
# ZV_TEST_FLAVOURS picks flavours from "plain asan tsan"; "tsan" builds and
# runs the concurrency-heavy packages (marked tsan) under ThreadSanitizer.
#
# A flavour's tests run while the next flavour builds: most of the suite
# waits on sockets, child programs and timers, which leaves the cores to the
# compiler. Only one flavour's tests run at a time, and each flavour's output
# is printed whole, once its tests are done.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
timings=()
lap() {  # lap NAME: notes how long NAME took since the previous lap
  local now=$SECONDS
  timings+=("$1 $((now - lap_from))s")
  lap_from=$now
}
lap_from=$SECONDS

./scripts/setup.sh
lap setup

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}

# run_tests FLAVOUR: runs the flavour's tests into build/FLAVOUR/suite.log.
# These machines are shared, so a failed test gets one more run before it
# counts; but every test that needed it is named at the end, because a test
# that fails under load is a fault to fix, not luck. Writes the result
# ("passed", "rerun: NAMES" or "failed") and the seconds taken to
# build/FLAVOUR/suite.result.
run_tests() {
  local dir=build/$1 from=$SECONDS result=passed
  {
    # One test more than there are cores: most of them wait, not compute.
    if ! ctest --test-dir "$dir" --output-on-failure -j "$(($(nproc) + 1))"; then
      local failed
      failed=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
      echo "=== $1: running the failed tests once more: $failed"
      if ctest --test-dir "$dir" --output-on-failure --rerun-failed; then
        result="rerun: $failed"
      else
        result=failed
      fi
    fi
  } >"$dir/suite.log" 2>&1
  printf '%s\n%s\n' "$result" "$((SECONDS - from))" >"$dir/suite.result"
}

tests_pid=""
tests_flavour=""
status=0
reruns=()
# finish_tests: waits for the flavour whose tests are running and reports them.
finish_tests() {
  [ -n "$tests_pid" ] || return 0
  wait "$tests_pid" || true
  local dir=build/$tests_flavour result secs
  echo "=== $tests_flavour: test"
  cat "$dir/suite.log"
  { read -r result; read -r secs; } <"$dir/suite.result" || { result=failed; secs=0; }
  timings+=("$tests_flavour-test ${secs}s")
  case $result in
    passed) ;;
    rerun:*) reruns+=("$tests_flavour:${result#rerun:}") ;;
    *) status=1 ;;
  esac
  tests_pid=""
}

flavours=${ZV_TEST_FLAVOURS:-plain asan}
for flavour in $flavours; do
  case $flavour in
    plain) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    # The asan flavour also builds the libFuzzer targets (clang) and runs each
    # briefly from its seed corpus (label fuzz).
    asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=address,undefined -DZV_BUILD_BENCH=OFF -DZV_BUILD_FUZZ=ON) ;;
    tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=thread -DZV_BUILD_BENCH=OFF -DZV_TSAN_ONLY=ON) ;;
    *) echo "unknown flavour $flavour" >&2; exit 2 ;;
  esac
  dir=build/$flavour
  echo "=== $flavour: build"
  lap_from=$SECONDS
  targets=""
  [ "$flavour" = tsan ] && targets=zv_all_tests
  if ! ZV_TARGETS=$targets ./scripts/build.sh "$dir" "${args[@]}"; then
    # The tests still running are reported before the build's failure ends the run.
    finish_tests
    echo "=== $flavour: BUILD FAILED"
    exit 1
  fi
  lap "$flavour-build"
  finish_tests
  echo "=== $flavour: tests started (their output follows when they are done)"
  rm -f "$dir/suite.result"
  run_tests "$flavour" &
  tests_pid=$!
  tests_flavour=$flavour
done
finish_tests

echo "=== summary"
echo "times: ${timings[*]} total $((SECONDS - started))s"
if [ ${#reruns[@]} -eq 0 ]; then
  echo "no test needed a rerun"
else
  echo "TESTS THAT PASSED ONLY ON THEIR RERUN (faults to fix):"
  printf '  %s\n' "${reruns[@]}"
fi
[ $status -eq 0 ] && echo "all tests passed" || echo "SOME TESTS FAILED"
exit $status
