#!/usr/bin/env bash
# Window benchmarks (bench/window.mjs) against the test build, under one Xvfb with a session bus
# of their own: start-up to the page's list shown beside the floor (bench/floor.c, built here)
# and beside the floor showing the program's first screen as a static page, empty and with 1,000
# downloads, idle memory beside theirs, and a burst of 10,000 events into a page. Everything runs
# on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build-test}
WENDARO_BUILD_DIR=$build_dir WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh wendaro wendaro-host-demo >&2
mkdir -p "$build_dir/bench"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -O2 -Wall -o "$build_dir/bench/floor" bench/floor.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
export WENDARO_BIN=$build_dir/wendaro WENDARO_HOST_DEMO=$build_dir/app/host/wendaro-host-demo
export WENDARO_FLOOR=$build_dir/bench/floor WENDARO_PAGE_DIST=$build_dir/app/frontend-dist
[ -x "$WENDARO_BIN" ] || unset WENDARO_BIN
exec dbus-run-session -- node bench/window.mjs
