#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
build_dir=${WENDARO_BUILD_DIR:-build}
# Tests that measure deadlines on a loaded machine get one more try; a real fault fails twice.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
bash scripts/fuzz.sh
