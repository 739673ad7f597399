#!/usr/bin/env bash
# Builds and runs the several-networks benchmarks: one file over three shaped veth links
# (40, 25 and 10 Mbit/s, round trips 30, 80 and 150 ms, offloads off) served by nginx, fetched
# by `wendaro-dev download` and by aria2c --multiple-interface in the same run.
# BM_ThreeNetworks prints, for the server's CUBIC and then its BBR connections, each tool's
# total as a share of the sum of the link rates and its CPU seconds per GiB, and the ratios;
# BM_FaultedNetwork makes four faults of one link in turn (down 15 s, black hole 20 s, 2 % loss
# 20 s, resets 10 s) and prints each run's time, whether the file is right and how soon the link
# carried bytes again after the fault; BM_BlackholedNetworks black-holes every link but the first
# from the start and times Wendaro over all three against aria2c on the working one. One of them
# alone: --benchmark_filter=ThreeNetworks, =Blackholed or =Faulted. Options are environment
# variables, described at the top of bench/multinet_bench.cpp (MULTINET_MIB, MULTINET_RTT_MS,
# MULTINET_OFFLOADS, MULTINET_LIMIT_RATE, MULTINET_RUNS, MULTINET_SERVER_CC, MULTINET_FAULTS,
# MULTINET_FAULT_LINK, MULTINET_WENDARO_ARGS). Needs root, nginx, aria2c, iptables, ethtool and
# curl.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
for tool in nginx aria2c iptables-legacy ethtool curl; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
        { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DWENDARO_TESTS=ON >/dev/null
cmake --build "$build_dir" --target multinet_bench wendaro-dev
WENDARO_DEV=$(pwd)/$build_dir/tools/wendaro-dev/wendaro-dev "$build_dir/bench/multinet_bench" "$@"
