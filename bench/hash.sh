#!/usr/bin/env bash
# Builds and runs the checksum benchmark: hash_file SHA-256 of a 1 GiB file against
# `openssl dgst -sha256` on the same file, then prints the throughput ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DWENDARO_TESTS=ON >/dev/null
cmake --build "$build_dir" --target hash_bench
"$build_dir/bench/hash_bench" "$@"
