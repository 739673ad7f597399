// Limiter pass-through with no limit set, the cost every received piece pays: the bare
// reserve() check and a co_await of acquire() from a coroutine. Heap allocations per
// operation are counted through a replaced global operator new (the aim: none).
#include "engine/limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// The replaced operators pair malloc with free (GCC's mismatched-delete warning is off for
// every target, cmake/wendaro.cmake).
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_LimiterReserveNoLimit(benchmark::State& state) {
    wendaro::Limiter lim(0);
    const auto before = allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(lim.reserve(16384));
    report_allocations(state, before);
}
BENCHMARK(BM_LimiterReserveNoLimit);

void BM_LimiterAcquireNoLimit(benchmark::State& state) {
    wendaro::Limiter lim(0);
    boost::asio::io_context ctx;
    std::uint64_t before = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
            co_await lim.acquire(16384);  // warm the coroutine frame cache
            before = allocations.load();
            for (auto _ : state) co_await lim.acquire(16384);
        },
        boost::asio::detached);
    ctx.run();
    report_allocations(state, before);
}
BENCHMARK(BM_LimiterAcquireNoLimit);

void BM_LimiterReserveUnderLimit(benchmark::State& state) {
    // A limit so high that no wait is ever needed: the cost of the locked slot arithmetic.
    wendaro::Limiter lim(~0ull >> 1);
    const auto before = allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(lim.reserve(16384));
    report_allocations(state, before);
}
BENCHMARK(BM_LimiterReserveUnderLimit);

}  // namespace

BENCHMARK_MAIN();
