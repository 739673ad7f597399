#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The page's npm packages (playwright-core, eslint), from the lock file, again whenever it changed.
[ app/frontend/node_modules/.package-lock.json -nt app/frontend/package-lock.json ] ||
  npm ci --prefix app/frontend --no-audit --no-fund
npm run lint --prefix app/frontend
WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
build_dir=${WENDARO_BUILD_DIR:-build}
# Tests that judge real time (label timing-sensitive) get one more try on a loaded machine; a
# real fault fails twice. Every other test runs once.
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 -LE timing-sensitive || status=$?
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 -L timing-sensitive \
  --repeat until-pass:2 || status=$?
[ "$status" -eq 0 ] || exit "$status"
bash scripts/fuzz.sh
