#!/usr/bin/env bash
# Installs what is missing, checks the sources' style (scripts/lint.sh, then the page's eslint),
# builds the product (build/) and the test build (build-test/), runs clang-tidy over the
# engine, the bridge and the network interfaces (scripts/tidy.sh), and runs every test:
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
# with, and the benchmarks (built, not run).
WENDARO_BUILD_DIR=build-test WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
# While every test runs in the test build (the C++ tests, the page's and the window's), which
# leave much of the machine idle as they wait on sockets, timers and the window, the checks and
# trees that come after are prepared at the lowest priority: clang-tidy, the sanitizers' Debug
# tree and the fuzz targets. They take only the time the tests leave, so the tests' timing is
# as it would be alone.
prepare_log=$(mktemp)
trap 'rm -f "$prepare_log"' EXIT
nice -n 19 bash -c 'bash scripts/tidy.sh build && bash scripts/sanitize.sh --build-only asan &&
  bash scripts/fuzz.sh --build-only' >"$prepare_log" 2>&1 &
prepare=$!
status=0
bash scripts/run-tests.sh build-test || status=$?
if ! wait "$prepare"; then
  cat "$prepare_log"
  echo "test.sh: clang-tidy or building the sanitizers' or the fuzz targets' tree failed" >&2
  exit 1
fi
grep -v '^\[[0-9]*/[0-9]*\] ' "$prepare_log" || true
[ "$status" -eq 0 ] || exit "$status"
bash scripts/sanitize.sh asan
bash scripts/fuzz.sh
