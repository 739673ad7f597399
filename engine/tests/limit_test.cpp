#include "engine/limit.hpp"

#include "platform/async/notify.hpp"
#include "tests/support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(RateMeter, ProvisionalThenSmoothedRates) {
    const Instant t0{std::chrono::hours(5)};
    RateMeter m(500ms, t0);
    m.bytes = 10'000;
    EXPECT_EQ(rate_meter_update(m, t0 + 30ms), 0.0);
    EXPECT_DOUBLE_EQ(rate_meter_update(m, t0 + 100ms), 100'000.0);
    EXPECT_FALSE(m.has_value) << "a provisional rate is not stored";
    EXPECT_EQ(m.bytes, 10'000u);
    EXPECT_EQ(rate_meter_update(m, t0 - 1s), 0.0) << "a clock reading earlier counts as no time";

    m.bytes = 500'000;
    EXPECT_DOUBLE_EQ(rate_meter_update(m, t0 + 500ms), 1'000'000.0);
    EXPECT_DOUBLE_EQ(m.last, 1'000'000.0);
    EXPECT_EQ(m.bytes, 0u);
    m.bytes = 250'000;
    EXPECT_DOUBLE_EQ(rate_meter_update(m, t0 + 800ms), 1'000'000.0) << "window not yet closed";
    EXPECT_DOUBLE_EQ(rate_meter_update(m, t0 + 1000ms), 650'000.0);
    EXPECT_DOUBLE_EQ(m.last, 500'000.0);

    RateMeter real(500ms, t0);
    real.bytes = 600'000;
    EXPECT_DOUBLE_EQ(rate_meter_update(real, t0 + 600ms), 1'000'000.0) << "the real elapsed time, not the window";
}

TEST(Limiter, NoLimitOrNoBytesNeverWaits) {
    ManualClock clock;
    Limiter off(0, clock);
    EXPECT_FALSE(off.reserve(1ull << 40));
    Limiter on(1000, clock);
    EXPECT_FALSE(on.reserve(0));
    boost::asio::io_context ctx;
    test::run_coro(ctx, off.acquire(123456));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Limiter, SlotsFollowEachOtherAndIdleCreditIsFiftyMilliseconds) {
    ManualClock clock;
    Limiter lim(1'000'000, clock);
    clock.advance(1h);  // long idle
    const Instant now = clock.now();
    EXPECT_FALSE(lim.reserve(50'000)) << "the slot ends exactly now";
    EXPECT_EQ(lim.reserve(100'000), now + 100ms);

    // Two tasks at once, a second's worth each: 0.95 s and 1.95 s, counting the idle credit.
    Limiter two(1'000'000, clock);
    clock.advance(10s);
    const Instant t = clock.now();
    EXPECT_EQ(two.reserve(1'000'000), t + 950ms);
    EXPECT_EQ(two.reserve(1'000'000), t + 1950ms);

    // Lowering the limit to 0 lets bytes through at once although slots are reserved ahead.
    two.set_limit(0);
    EXPECT_FALSE(two.reserve(1'000'000));

    // However long the idle time, no more than 50 ms of data passes without waiting.
    Limiter idle(1'000'000, clock);
    clock.advance(24h);
    std::uint64_t passed = 0;
    while (!idle.reserve(10'000)) passed += 10'000;
    EXPECT_EQ(passed, 50'000u);
}

TEST(Limiter, HugeWaitsAreCappedNotWrapped) {
    ManualClock clock;
    Limiter lim(1, clock);
    auto d1 = lim.reserve(~std::uint64_t{0});
    ASSERT_TRUE(d1);
    EXPECT_GT(*d1, clock.now() + 24h * 365);
    auto d2 = lim.reserve(~std::uint64_t{0});
    ASSERT_TRUE(d2);
    EXPECT_GE(*d2, *d1);
}

TEST(Limiter, CancelledWaitKeepsItsReservation) {
    boost::asio::io_context ctx;
    ManualClock clock;
    Limiter lim(1'000'000, clock);
    clock.advance(1h);
    const Instant t = clock.now();
    Notify give_up;
    give_up.notify_one();
    auto r = test::run_coro(ctx, [&]() -> awaitable<std::variant<std::monostate, std::monostate>> {
        co_return co_await (lim.acquire(1'000'000) || give_up.notified());
    }());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(clock.now(), t);
    EXPECT_EQ(lim.reserve(100'000), t + 1050ms) << "the abandoned second still counts";
}

// Eight tasks pass random pieces through one limiter of 10 MB/s for 5 s of simulated time.
TEST(Limiter, EightTasksShareTheLimit) {
    boost::asio::io_context ctx;
    ManualClock clock;
    constexpr std::uint64_t kLimit = 10'000'000;
    auto lim = std::make_shared<Limiter>(kLimit, clock);
    clock.advance(1min);
    const Instant t0 = clock.now();
    const Instant t_end = t0 + 5s;
    std::uint64_t per_task[8] = {};
    for (int i = 0; i < 8; ++i) {
        boost::asio::co_spawn(
            ctx,
            [&, i]() -> awaitable<void> {
                std::mt19937 rng(i);
                std::uniform_int_distribution<std::uint64_t> piece(1024, 65536);
                for (;;) {
                    const std::uint64_t n = piece(rng);
                    co_await lim->acquire(n);
                    if (clock.now() >= t_end) co_return;
                    per_task[i] += n;
                }
            },
            [](std::exception_ptr e) { EXPECT_FALSE(e); });
    }
    for (int rounds = 0; rounds < 100'000; ++rounds) {
        ctx.poll();
        auto next = clock.next_deadline();
        if (!next) break;
        clock.set(*next);
    }
    ctx.poll();
    EXPECT_TRUE(ctx.stopped()) << "every task reached the end of the run";
    std::uint64_t total = 0;
    for (auto b : per_task) {
        total += b;
        EXPECT_GT(b, kLimit * 5 / 8 / 2) << "no task starves";
    }
    const double rate = static_cast<double>(total) / 5.0;
    EXPECT_NEAR(rate, 10e6, 0.03 * 10e6);
}

// Downloads passing bytes through one limiter, in simulated time: each is a share with its
// connections as tasks of fixed read sizes; a download may also pause between its pieces
// (a slow server). Bytes are counted when they pass.
struct SimDownload {
    std::size_t connections = 1;
    std::uint64_t piece = 4096;
    Duration start{};           // when its connections begin, from the simulation's start
    Duration pause{};           // after every piece of each connection
    std::uint64_t counted = 0;  // bytes passed within the measured span
};

void simulate(std::vector<SimDownload>& downloads, std::uint64_t limit, Duration measure_from, Duration end) {
    boost::asio::io_context ctx;
    ManualClock clock;
    auto limiter = std::make_shared<Limiter>(limit, clock);
    clock.advance(1min);
    const Instant t0 = clock.now();
    std::vector<std::unique_ptr<LimitShare>> shares;
    for (SimDownload& d : downloads) {
        shares.push_back(std::make_unique<LimitShare>(limiter));
        for (std::size_t c = 0; c < d.connections; ++c) {
            boost::asio::co_spawn(
                ctx,
                [&, share = shares.back().get()]() -> awaitable<void> {
                    co_await clock.sleep_until(t0 + d.start);
                    for (;;) {
                        if (auto until = share->reserve(d.piece)) co_await clock.sleep_until(*until);
                        const Instant now = clock.now();
                        if (now >= t0 + end) co_return;
                        if (now >= t0 + measure_from) d.counted += d.piece;
                        if (d.pause > Duration::zero()) co_await clock.sleep_until(now + d.pause);
                    }
                },
                [](std::exception_ptr e) { EXPECT_FALSE(e); });
        }
    }
    for (int rounds = 0; rounds < 1'000'000; ++rounds) {
        ctx.poll();
        auto next = clock.next_deadline();
        if (!next) break;
        clock.set(*next);
    }
    ctx.poll();
    EXPECT_TRUE(ctx.stopped()) << "every connection reached the end of the run";
}

TEST(LimitShare, ADownloadThatJoinsGetsAnEvenShareWithinSeconds) {
    // One download of 16 connections with large reads runs alone for 5 s; one of a single
    // connection with small reads joins it. From 3 s after that each gets half the limit.
    std::vector<SimDownload> d = {{.connections = 16, .piece = 65536}, {.piece = 4096, .start = 5s}};
    simulate(d, 500'000, 8s, 18s);
    for (const SimDownload& x : d) EXPECT_NEAR(static_cast<double>(x.counted) / 10.0, 250'000.0, 25'000.0);
    EXPECT_NEAR(static_cast<double>(d[0].counted + d[1].counted) / 10.0, 500'000.0, 25'000.0);
}

TEST(LimitShare, WhatADownloadLeavesGoesToTheOthers) {
    // The second download takes about 40 KB/s of its own accord: the first gets the rest.
    std::vector<SimDownload> d = {{.connections = 8, .piece = 32768}, {.piece = 4096, .pause = 100ms}};
    simulate(d, 500'000, 3s, 13s);
    const double slow = static_cast<double>(d[1].counted) / 10.0;
    EXPECT_NEAR(slow, 4096 / 0.1, 2'000.0);
    EXPECT_NEAR(static_cast<double>(d[0].counted) / 10.0, 500'000.0 - slow, 25'000.0);
}

TEST(LimitShare, AloneAShareIsPacedAsTheLimiterIs) {
    ManualClock clock;
    auto limiter = std::make_shared<Limiter>(1'000'000, clock);
    clock.advance(1h);
    LimitShare share(limiter);
    const Instant now = clock.now();
    EXPECT_FALSE(share.reserve(50'000)) << "the idle credit";
    EXPECT_EQ(share.reserve(100'000), now + 100ms);
    EXPECT_EQ(limiter->reserve(100'000), now + 200ms) << "the limiter's own slots follow the share's";
    limiter->set_limit(0);
    EXPECT_FALSE(share.reserve(1'000'000));
}

}  // namespace
}  // namespace wendaro
