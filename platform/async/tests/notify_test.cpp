#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// 0 when notified() finished first, 1 when a 10 ms timer did.
int notified_or_timeout(boost::asio::io_context& ctx, Notify& n) {
    auto r = test::run_coro(ctx, [&]() -> awaitable<std::variant<std::monostate, std::monostate>> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
        co_return co_await (n.notified() || t.async_wait(boost::asio::use_awaitable));
    }());
    return static_cast<int>(r.index());
}

TEST(Notify, StoresAtMostOnePermit) {
    boost::asio::io_context ctx;
    Notify n;
    EXPECT_EQ(notified_or_timeout(ctx, n), 1);
    n.notify_one();
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(n.has_permit());
    EXPECT_EQ(notified_or_timeout(ctx, n), 0);
    EXPECT_FALSE(n.has_permit());
    EXPECT_EQ(notified_or_timeout(ctx, n), 1) << "three notifications made one permit";
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
    boost::asio::io_context ctx;
    Notify n;
    bool woke = false;
    boost::asio::co_spawn(ctx, n.notified(), [&](std::exception_ptr) { woke = true; });
    std::thread other([&] {
        std::this_thread::sleep_for(5ms);
        n.notify_one();
    });
    ctx.run();  // the parked wait keeps the context running until it is woken
    other.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(n.has_permit()) << "the permit went to the waiter";
}

TEST(Notify, DestroyingItEndsTheWaits) {
    boost::asio::io_context ctx;
    auto n = std::make_unique<Notify>();
    bool ended = false;
    boost::asio::co_spawn(ctx, n->notified(), [&](std::exception_ptr) { ended = true; });
    ctx.poll();
    EXPECT_FALSE(ended);
    n.reset();
    ctx.run();  // returns: nothing keeps the context busy
    EXPECT_TRUE(ended);
}

// As Asio's own operations, a wait still parked when its context is destroyed goes with it: its
// frame is freed without being resumed, with whatever the frame held, and a list that outlives
// the context no longer reaches it.
TEST(Notify, AWaitStillParkedWhenItsContextGoesIsDestroyedWithIt) {
    struct Owner {
        Notify wake;
    };
    auto owner = std::make_shared<Owner>();
    const std::weak_ptr<Owner> seen = owner;
    auto outliving = std::make_unique<Notify>();
    int ended = 0;
    {
        boost::asio::io_context ctx;
        // The task holds the owner of the list it waits on: only the context's end frees them.
        auto task = [](std::shared_ptr<Owner> o) -> awaitable<void> { co_await o->wake.notified(); };
        boost::asio::co_spawn(ctx, task(owner), [&](std::exception_ptr) { ++ended; });
        boost::asio::co_spawn(ctx, outliving->notified(), [&](std::exception_ptr) { ++ended; });
        ctx.poll();
        owner.reset();
        EXPECT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired()) << "the parked task and the owner it held were freed with the context";
    EXPECT_EQ(ended, 0) << "destroyed, never resumed";
    outliving.reset();  // has no waiter left to hand to the context that is gone
}

TEST(ManualClock, SleepersWakeWhenTimePassesTheirDeadline) {
    boost::asio::io_context ctx;
    ManualClock clock;
    const Instant t0 = clock.now();
    std::vector<int> order;
    auto sleeper = [&](int ms) -> awaitable<void> {
        co_await clock.sleep_until(t0 + std::chrono::milliseconds(ms));
        order.push_back(ms);
    };
    boost::asio::co_spawn(ctx, sleeper(300), [](std::exception_ptr) {});
    boost::asio::co_spawn(ctx, sleeper(100), [](std::exception_ptr) {});
    boost::asio::co_spawn(ctx, sleeper(0), [](std::exception_ptr) {});
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{0}));
    EXPECT_EQ(clock.sleepers(), 2u);
    EXPECT_EQ(clock.next_deadline(), t0 + 100ms);
    EXPECT_EQ(clock.deadlines(), (std::vector<Instant>{t0 + 100ms, t0 + 300ms}));
    clock.advance(150ms);
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 100}));
    clock.set(t0 + 300ms);
    ctx.poll();
    EXPECT_EQ(order, (std::vector<int>{0, 100, 300}));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_TRUE(clock.deadlines().empty());
    EXPECT_TRUE(ctx.stopped());

    // A cancelled sleep ends at once and leaves no sleeper behind.
    Notify n;
    n.notify_one();
    auto r = test::run_coro(ctx, [&]() -> awaitable<std::variant<std::monostate, std::monostate>> {
        co_return co_await (clock.sleep_until(clock.now() + 1h) || n.notified());
    }());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace wendaro
