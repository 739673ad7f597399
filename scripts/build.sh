#!/usr/bin/env bash
# Usage: scripts/build.sh [TARGET...]
# Configures one of the tree's builds and builds the targets named (every target when none is):
#   build/       the product (the default): what `cmake --install build` installs, and where the
#                benchmarks are built.
#   build-test/  WENDARO_TEST_AUTOMATION=ON: the test build, whose program can hand its window to
#                WebKitWebDriver and log its decisions for the real-window tests.
# WENDARO_BUILD_DIR names another folder, CMAKE_BUILD_TYPE another build type (RelWithDebInfo);
# WENDARO_TESTS=OFF configures the folder without the tests, so that it needs none of the test
# tools (scripts/run.sh), ON with them again (unset: as the folder was, ON in a new one).
set -euo pipefail
cd "$(dirname "$0")/.."
automation=${WENDARO_TEST_AUTOMATION:-OFF}
if [ "$automation" = ON ]; then build_dir=${WENDARO_BUILD_DIR:-build-test}; else build_dir=${WENDARO_BUILD_DIR:-build}; fi
# RelWithDebInfo keeps line tables only (-g1): a backtrace still names files and lines, and the
# optimised compiles take a quarter less time than with full debug information.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DWENDARO_TEST_AUTOMATION="$automation" ${WENDARO_TESTS:+-DWENDARO_TESTS=$WENDARO_TESTS} >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
