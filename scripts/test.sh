#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# plainly and with AddressSanitizer + UndefinedBehaviorSanitizer.
# ZV_TEST_FLAVOURS picks flavours from "plain asan tsan"; "tsan" builds and
# runs the concurrency-heavy packages (marked tsan) under ThreadSanitizer.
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

flavours=${ZV_TEST_FLAVOURS:-plain asan}
status=0
reruns=()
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
  if [ "$flavour" = tsan ]; then
    ZV_TARGETS=zv_all_tests ./scripts/build.sh "$dir" "${args[@]}"
  else
    ./scripts/build.sh "$dir" "${args[@]}"
  fi
  lap "$flavour-build"
  echo "=== $flavour: test"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
  if ! ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"; then
    # These machines are shared, so a failed test gets one more run before
    # it counts; but every test that needed it is named at the end, because
    # a test that fails under load is a fault to fix, not luck.
    failed=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    echo "=== $flavour: running the failed tests once more: $failed"
    if ctest --test-dir "$dir" --output-on-failure --rerun-failed; then
      reruns+=("$flavour: $failed")
    else
      status=1
    fi
  fi
  lap "$flavour-test"
done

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
