#!/usr/bin/env bash
# Builds and runs the several-networks benchmark: one 64 MiB file over three shaped veth links
# (40, 25 and 10 Mbit/s) by Wendaro and by aria2c --multiple-interface in the same run; prints
# both totals as ratios of the sum of the link rates, and as shares of what TCP payload can
# carry over those links (the shapers count Ethernet, IP and TCP headers). Needs root and aria2c.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build_dir" --target multinet_bench
"$build_dir/bench/multinet_bench" "$@"
