#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) into
# build-fuzz/ and runs each for a bounded time, the targets side by side. Fails on any crash,
# hang, leak or sanitizer report; the input that caused it is kept in build-fuzz/artifacts/.
# WENDARO_FUZZ_SECONDS sets the time per target (default 60; 0 skips the run); --build-only
# builds the targets and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WENDARO_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${WENDARO_FUZZ_SECONDS:-60}
targets=(request offer)
build_only=false
[ "${1:-}" != --build-only ] || build_only=true

$build_only || [ "$seconds" -gt 0 ] || { echo "fuzz: skipped"; exit 0; }

cmake -S . -B "$build_dir" -G Ninja -DWENDARO_FUZZ=ON -DWENDARO_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
! $build_only || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build_dir/artifacts"
pids=()
for t in "${targets[@]}"; do
  corpus="$build_dir/corpus/$t"
  mkdir -p "$corpus"
  # The fuzzer adds what it finds to the build's corpus; the seeds in the tree stay as they are.
  "$build_dir/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="bridge/fuzz/$t.dict" -artifact_prefix="$build_dir/artifacts/$t-" \
    "$corpus" "bridge/fuzz/corpus/$t" >"$build_dir/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build_dir/fuzz_$t.log" || true)"
  else
    echo "fuzz_$t FAILED:"
    tail -n 60 "$build_dir/fuzz_$t.log"
    failed=1
  fi
done
exit $failed
