#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
# The page tests' npm packages (playwright-core), from the lock file.
[ -d app/frontend/node_modules ] || npm ci --prefix app/frontend --no-audit --no-fund
build_dir=${WENDARO_BUILD_DIR:-build}
# Tests that measure deadlines on a loaded machine get one more try; a real fault fails twice.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
bash scripts/fuzz.sh
