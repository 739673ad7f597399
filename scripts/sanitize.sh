#!/usr/bin/env bash
# Usage: scripts/sanitize.sh [--build-only] [asan|tsan]   (default: both)
# Builds and runs the C++ tests under the compiler's sanitizers, which fail any test whose
# process they catch in a fault:
#   asan  build-asan/, a Debug build (assertions live) with AddressSanitizer (leaks included)
#         and UndefinedBehaviorSanitizer: every C++ test, the program's own among them, those
#         that judge real time with one more try (scripts/run-tests.sh). scripts/test.sh runs
#         this pass.
#   tsan  build-tsan/, ThreadSanitizer at -O1 for its speed, assertions live: every test of
#         the asynchronous building blocks, the network interfaces, the engine and the bridge,
#         those that judge real time with one more try (scripts/run-tests.sh). It takes about
#         as long again as the asan pass, so the test command leaves it out; run it by hand.
# Both build our libraries shared, so that each test executable holds only its own tests.
# Neither builds the benchmarks; the page's and the window's tests run in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# --build-only builds the pass's tree and runs nothing.
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
passes=("$@")
[ ${#passes[@]} -gt 0 ] || passes=(asan tsan)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The test executables of the folders whose tests carry these labels.
test_targets() {
  local build_dir=$1 labels=$2
  ninja -C "$build_dir" -t targets all | sed -n -E "s/^((${labels})_[a-z0-9_]*_test): CXX_EXECUTABLE_LINKER.*/\1/p" | sort -u
}

for pass in "${passes[@]}"; do
  case "$pass" in
    asan)
      # Line tables only (-g1): the reports still name files and lines.
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
        -DWENDARO_SANITIZE=address,undefined -DWENDARO_BENCH=OFF -DWENDARO_SHARED_LIBS=ON >/dev/null
      cmake --build build-asan -j "$(nproc)"
      $build_only || bash scripts/run-tests.sh build-asan \
        -L '^(platform_base|platform_os|platform_async|net|engine|bridge|app|pack|support|tools)$'
      ;;
    tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
        -DWENDARO_SANITIZE=thread -DWENDARO_BENCH=OFF -DWENDARO_APP=OFF -DWENDARO_SHARED_LIBS=ON >/dev/null
      labels='platform_async|net|engine|bridge'
      mapfile -t targets < <(test_targets build-tsan "$labels")
      cmake --build build-tsan -j "$(nproc)" --target "${targets[@]}"
      $build_only || bash scripts/run-tests.sh build-tsan -L "^(${labels})$"
      ;;
    *)
      echo "sanitize.sh: unknown pass $pass (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
