#include "platform/async/blocking_pool.hpp"
#include "platform/async/interval.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(IntervalTimer, NextTickSkipsMissedTicks) {
    const Instant t{std::chrono::hours(1)};
    struct Case {
        Duration late;  // how long after the due instant the tick was taken
        Duration next;  // the next due instant, from the due instant
    } cases[] = {
        {0ms, 100ms},    // on time
        {99ms, 100ms},   // late, but within one period: no tick is lost
        {100ms, 200ms},  // one period late: the next is a whole period after now
        {1050ms, 1150ms},
    };
    for (const auto& c : cases) EXPECT_EQ(next_tick_after(t, t + c.late, 100ms), t + c.next) << c.late.count();
}

TEST(IntervalTimer, StalledLoopGetsOneTickNotABurst) {
    boost::asio::io_context ctx;
    ManualClock clock;
    IntervalTimer timer(clock, 100ms);
    const Instant t0 = clock.now();
    int ticks = 0;
    auto loop = [&]() -> awaitable<void> {
        for (;;) {
            if (!co_await timer.tick()) co_return;
            ++ticks;
        }
    };
    // The ticks taken once the clock has moved on by `d` and the loop has run.
    const auto ticks_after = [&](Duration d) {
        clock.advance(d);
        ctx.poll();
        return ticks;
    };
    boost::asio::co_spawn(ctx, loop(), [](std::exception_ptr) {});
    EXPECT_EQ(ticks_after(0ms), 1) << "the first tick is due at once";
    EXPECT_EQ(clock.next_deadline(), t0 + 100ms);
    EXPECT_EQ(ticks_after(100ms), 2);

    // The loop was away for a second: one tick, and the next a whole period later.
    EXPECT_EQ(ticks_after(1000ms), 3);
    EXPECT_EQ(clock.next_deadline(), t0 + 1200ms);
    EXPECT_EQ(ticks_after(50ms), 3);
    EXPECT_EQ(ticks_after(50ms), 4);
    ctx.stop();
}

// A loop that races the timer against other events may see another event win while the
// timer's wait has already completed in the same turn; the race drops that wait's result.
// due() took nothing, so the tick is still there to take; tick() took it, and it was lost.
TEST(IntervalTimer, ATickWhoseWaitLosesARaceIsStillDue) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context ctx;
    ManualClock clock;
    IntervalTimer timer(clock, 100ms);
    auto immediate = []() -> awaitable<void> { co_return; };
    auto race = [&](auto wait) {
        return test::run_coro(ctx, [&]() -> awaitable<std::size_t> {
            auto won = co_await (immediate() || wait());
            co_return won.index();
        }());
    };
    EXPECT_EQ(race([&] { return timer.due(); }), 0u) << "the other event wins";
    EXPECT_TRUE(timer.take()) << "the tick is still due";
    EXPECT_FALSE(timer.take());
    clock.advance(100ms);
    EXPECT_EQ(race([&] { return timer.tick(); }), 0u);
    EXPECT_FALSE(timer.take()) << "tick() took the tick whose result was dropped";
}

TEST(IntervalTimer, RealClockTicks) {
    boost::asio::io_context ctx;
    IntervalTimer timer(system_clock(), 5ms);
    const auto start = std::chrono::steady_clock::now();
    test::run_coro(ctx, [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await timer.tick());
    }());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(BlockingPool, RunsOnThePoolAndResumesOnTheCallersStrand) {
    boost::asio::thread_pool runtime(2);
    auto strand = boost::asio::make_strand(runtime);
    BlockingPool pool(2);
    std::promise<void> done;
    boost::asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
            const auto caller = std::this_thread::get_id();
            const auto worker = co_await pool.run([] { return std::this_thread::get_id(); });
            EXPECT_NE(worker, caller);
            EXPECT_TRUE(strand.running_in_this_thread());
            co_await pool.run([] {});
            EXPECT_TRUE(strand.running_in_this_thread());
            bool threw = false;
            try {
                co_await pool.run([]() -> int { throw std::runtime_error("broken"); });
            } catch (const std::runtime_error&) {
                threw = true;
            }
            EXPECT_TRUE(threw);
            auto text = co_await pool.run([] { return std::string(1000, 'x'); });
            EXPECT_EQ(text.size(), 1000u);
        },
        [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    runtime.join();
}

}  // namespace
}  // namespace wendaro
