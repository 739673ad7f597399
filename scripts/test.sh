#!/usr/bin/env bash
# Installs what is missing, checks the sources' style (scripts/lint.sh, then the page's eslint),
# builds the product (build/) and the test build (build-test/), runs clang-tidy over the
# engine, the bridge and the network interfaces (scripts/tidy.sh), and runs every test:
# - in the test build, every test: the page's and the window's, and every C++ test, whose
#   product code is compiled as the product ships it, so that a fault only the optimiser brings
#   out is caught;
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
# The test build: its program and tools, every C++ test (the product's code in them at the
# optimisation it ships with), and the benchmarks (built, not run).
WENDARO_BUILD_DIR=build-test WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh
# The tests leave much of the machine idle as they wait on sockets, timers and the window: what
# comes after them is prepared meanwhile at the lowest priority, so that it takes only the time
# the tests leave and their timing is as it would be alone. The sanitizers' Debug tree is built
# while the test build's tests run, and clang-tidy's checks and the fuzz targets' build run
# beside the sanitizers' tests.
background() {
  local log=$1
  shift
  nice -n 19 bash -c "$*" >"$log" 2>&1 &
}
finish() {
  local pid=$1 log=$2 what=$3
  if ! wait "$pid"; then
    cat "$log"
    echo "test.sh: $what failed" >&2
    exit 1
  fi
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" || true
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

background "$logs/asan" 'bash scripts/sanitize.sh --build-only asan'
asan_build=$!
status=0
bash scripts/run-tests.sh build-test || status=$?
finish "$asan_build" "$logs/asan" "building the sanitizers' tree"
[ "$status" -eq 0 ] || exit "$status"

background "$logs/checks" 'bash scripts/tidy.sh build && bash scripts/fuzz.sh --build-only'
checks=$!
bash scripts/sanitize.sh asan || status=$?
finish "$checks" "$logs/checks" "clang-tidy or building the fuzz targets"
[ "$status" -eq 0 ] || exit "$status"
WENDARO_FUZZ_SECONDS=${WENDARO_FUZZ_SECONDS:-30} bash scripts/fuzz.sh
