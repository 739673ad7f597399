#!/usr/bin/env bash
# Window benchmarks (bench/window.mjs) against the test build: start-up to the page's start-up
# done (median of WINDOW_RUNS, default 10, empty and with 1,000 downloads), idle memory of the
# program and its WebKit processes, and a burst of 10,000 events into a page. Everything runs
# on private Xvfb displays and loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build-test}
WENDARO_BUILD_DIR=$build_dir WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh wendaro wendaro-host-demo
export WENDARO_BIN=$build_dir/wendaro WENDARO_HOST_DEMO=$build_dir/app/host/wendaro-host-demo
[ -x "$WENDARO_BIN" ] || unset WENDARO_BIN
exec node bench/window.mjs
