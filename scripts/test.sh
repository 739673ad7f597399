#!/usr/bin/env bash
# Installs what is missing, checks the sources' style (scripts/lint.sh, then the page's eslint),
# builds the product (build/) and the test build (build-test/), and runs every test:
# - in the test build (the product's optimisation), every test: the page's and the window's,
#   and every C++ test, so that a fault only the optimiser brings out is caught;
# - every C++ test in a Debug build under AddressSanitizer and UndefinedBehaviorSanitizer
#   (scripts/sanitize.sh asan);
# - the bridge's fuzz targets (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/lint.sh
# The page's npm packages (playwright-core, eslint), from the lock file, again whenever it changed.
[ app/frontend/node_modules/.package-lock.json -nt app/frontend/package-lock.json ] ||
  npm ci --prefix app/frontend --no-audit --no-fund
npm run lint --prefix app/frontend
WENDARO_BUILD_DIR=build bash scripts/build.sh wendaro
# The test build's switches stay out of the program that `cmake --install build` installs.
if strings build/wendaro | grep -E 'WENDARO_(AUTOMATION|TEST_)'; then
  echo "build/wendaro holds the test build's switches" >&2
  exit 1
fi
# The test build: its program and tools, every C++ test at the optimisation the product ships
# with, and the benchmarks (built, not run). Every test runs there: the C++ tests, the page's
# and the window's.
WENDARO_BUILD_DIR=build-test WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
bash scripts/run-tests.sh build-test
bash scripts/sanitize.sh asan
bash scripts/fuzz.sh
