#!/usr/bin/env bash
# The bridge flooded from another account while a download runs (bench/bridge_flood.mjs),
# against the test build, on a private Xvfb display and loopback only. Options are environment
# variables described at the top of bench/bridge_flood.mjs (FLOOD_MS, FLOOD_EACH, FLOOD_MIB,
# FLOOD_NOFILE). Needs root (it makes the other account with useradd), nginx and setpriv.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build-test}
WENDARO_BUILD_DIR=$build_dir WENDARO_TEST_AUTOMATION=ON bash scripts/build.sh wendaro
export WENDARO_BIN=$build_dir/wendaro
exec node bench/bridge_flood.mjs
