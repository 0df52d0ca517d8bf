#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# plainly and with AddressSanitizer + UndefinedBehaviorSanitizer.
# ZV_TEST_FLAVOURS picks flavours from "plain asan tsan"; "tsan" builds and
# runs the concurrency-heavy packages (marked tsan) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

flavours=${ZV_TEST_FLAVOURS:-plain asan}
status=0
for flavour in $flavours; do
  case $flavour in
    plain) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); labels=() ;;
    # The asan flavour also builds the libFuzzer targets (clang) and runs each
    # briefly from its seed corpus (label fuzz).
    asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=address,undefined -DZV_BUILD_BENCH=OFF -DZV_BUILD_FUZZ=ON); labels=() ;;
    tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=thread -DZV_BUILD_BENCH=OFF -DZV_TSAN_ONLY=ON); labels=() ;;
    *) echo "unknown flavour $flavour" >&2; exit 2 ;;
  esac
  echo "=== $flavour: build"
  if [ "$flavour" = tsan ]; then
    ZV_TARGETS=zv_all_tests ./scripts/build.sh "build/$flavour" "${args[@]}"
  else
    ./scripts/build.sh "build/$flavour" "${args[@]}"
  fi
  echo "=== $flavour: test"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
  # A test that fails is run once more before it counts as failed: these
  # machines are shared, and a few socket tests are timing-sensitive under load.
  if ! ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "${labels[@]}"; then
    status=1
  fi
done
exit $status
