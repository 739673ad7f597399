// RangeSet cost with 10,000 ranges: an insert into a gap followed by the remove that restores
// the set (the scheduler's and the disk writer's pattern), a merging insert and its undo, and
// gaps() over the whole set.
#include "engine/ranges.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr std::uint64_t kRanges = 10'000;
constexpr std::uint64_t kStride = 2048;  // one 1 KiB range every 2 KiB

wendaro::RangeSet ten_thousand() {
    wendaro::RangeSet s;
    for (std::uint64_t i = 0; i < kRanges; ++i) s.insert(i * kStride, i * kStride + 1024);
    return s;
}

std::vector<std::uint64_t> random_slots() {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> out(4096);
    for (auto& x : out) x = rng() % (kRanges - 1);
    return out;
}

void BM_RangeSetInsertIntoGapThenRemove(benchmark::State& state) {
    auto s = ten_thousand();
    const auto slots = random_slots();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint64_t at = slots[i++ & 4095] * kStride + 1500;  // inside a gap, touching nothing
        s.insert(at, at + 100);
        s.remove(at, at + 100);
        benchmark::DoNotOptimize(s.ranges.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("ns per insert + remove pair");
}
BENCHMARK(BM_RangeSetInsertIntoGapThenRemove);

void BM_RangeSetMergingInsertThenCut(benchmark::State& state) {
    auto s = ten_thousand();
    const auto slots = random_slots();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint64_t at = slots[i++ & 4095] * kStride;
        s.insert(at + 1024, at + kStride);  // bridges two neighbours into one
        s.remove(at + 1024, at + kStride);  // and cuts them apart again
        benchmark::DoNotOptimize(s.ranges.data());
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("ns per insert + remove pair");
}
BENCHMARK(BM_RangeSetMergingInsertThenCut);

void BM_RangeSetGaps(benchmark::State& state) {
    const auto s = ten_thousand();
    for (auto _ : state) {
        auto g = s.gaps(kRanges * kStride);
        benchmark::DoNotOptimize(g.ranges.data());
    }
    state.SetLabel("ns per gaps() of 10,000 ranges");
}
BENCHMARK(BM_RangeSetGaps);

void BM_RangeSetCoverageMap(benchmark::State& state) {
    const auto s = ten_thousand();
    for (auto _ : state) {
        auto m = s.coverage_map(kRanges * kStride, 256);
        benchmark::DoNotOptimize(m.data());
    }
    state.SetLabel("ns per 256-cell map of 10,000 ranges");
}
BENCHMARK(BM_RangeSetCoverageMap);

}  // namespace

BENCHMARK_MAIN();
