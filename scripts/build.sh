#!/usr/bin/env bash
# Configures and builds everything (product, tests, developer tool, benchmarks) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
# WENDARO_TEST_AUTOMATION=ON (set by scripts/test.sh) builds the program that WebKitWebDriver can drive.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
  -DWENDARO_TEST_AUTOMATION=${WENDARO_TEST_AUTOMATION:-OFF} >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
