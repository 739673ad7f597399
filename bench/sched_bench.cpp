// Scheduler cost with 64 running slots: one assign, one extend and one release per iteration,
// as a connection takes a chunk, grows it and gives back what it did not fetch.
#include "engine/sched.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_SchedulerAssignExtendRelease(benchmark::State& state) {
    const bool fair_share = state.range(0) != 0;
    wendaro::Scheduler s;
    s.fair_share = fair_share;
    s.pending.insert(0, 1ull << 40);  // 1 TiB, so pending never runs dry
    std::vector<double> rates;
    for (int i = 0; i < 64; ++i) {
        const double rate = (1.0 + i % 8) * 1024 * 1024;
        auto a = s.assign(rate);
        a->cursor->store(a->start + 4096);  // each running slot has fetched a little
        rates.push_back(rate);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto a = s.assign(rates[i++ & 63]);
        s.extend(a->id);
        s.release(a->id);
        benchmark::DoNotOptimize(a->id);
    }
    state.SetLabel(fair_share ? "fair share; ns per assign + extend + release"
                              : "front cuts; ns per assign + extend + release");
}
BENCHMARK(BM_SchedulerAssignExtendRelease)->Arg(1)->Arg(0);

void BM_SchedulerSteal(benchmark::State& state) {
    // Nothing pending: every assign splits one of 64 slots; release gives the piece back to
    // pending, which is cleared again.
    wendaro::Scheduler s;
    s.pending.insert(0, 64ull << 30);
    for (int i = 0; i < 64; ++i) s.assign((1.0 + i % 8) * 1024 * 1024);
    s.pending.remove(0, ~0ull);
    for (auto _ : state) {
        auto a = s.assign(2.0 * 1024 * 1024);
        if (a) {
            // Hand the piece back to its donor's neighbourhood: release, then drop from pending.
            s.release(a->id);
            s.pending.remove(0, ~0ull);
        }
        benchmark::DoNotOptimize(a);
    }
    state.SetLabel("ns per steal (64 donors scanned) + release");
}
BENCHMARK(BM_SchedulerSteal);

}  // namespace

BENCHMARK_MAIN();
