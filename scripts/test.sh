#!/usr/bin/env bash
# Installs what is missing, checks the sources' style (scripts/lint.sh, then the page's eslint),
# builds the product (build/) and the test build (build-test/), and runs every test: the test
# build's, the C++ tests again under the sanitizers (scripts/sanitize.sh), then the fuzz
# targets (scripts/fuzz.sh).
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
WENDARO_BUILD_DIR=build-test WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
bash scripts/run-tests.sh build-test
bash scripts/sanitize.sh
bash scripts/fuzz.sh
