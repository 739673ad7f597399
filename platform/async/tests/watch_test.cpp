/*
 * Tests a watch channel that holds one latest value. The sender overwrites the value, and each
 * receiver tracks which version it has seen. has_changed() and newer() look without marking the
 * value seen; borrow_and_update() and changed() mark it seen. changed() and newer() yield false
 * once the sender is gone and nothing unseen is left. send() returns whether any receiver is left,
 * closed() waits for the last receiver to go, and a copied receiver starts with the seen version
 * of its source.
 */
#include "platform/async/watch.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

awaitable<void> short_wait(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    // as_tuple makes the wait hand back its error code instead of throwing when the || race
    // cancels it.
    co_await t.async_wait(boost::asio::as_tuple(use_awaitable));
}

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
    boost::asio::io_context ctx;
    // The initial value counts as already seen.
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    // send() returns true because a receiver still exists.
    EXPECT_TRUE(tx.send(3));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_TRUE(rx.has_changed()) << "borrow does not mark seen";

    auto copy = rx;  // has seen what rx has seen
    // changed() returns at once because an unseen value exists, and it marks that value seen.
    EXPECT_TRUE(test::run_coro(ctx, rx.changed()));
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(rx.has_changed());
    // The copy keeps its own seen state, so marking rx seen leaves copy unchanged.
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(copy.borrow_and_update(), 3);
    EXPECT_FALSE(copy.has_changed());

    // Nothing newer: the wait parks until the next send.
    auto r = test::run_coro(ctx, [&]() -> awaitable<std::variant<bool, std::monostate>> {
        co_return co_await (rx.changed() || short_wait(20ms));
    }());
    EXPECT_EQ(r.index(), 1u) << "no newer value, the timer wins";
    EXPECT_FALSE(rx.has_changed());

    // A new subscriber starts as having seen the current value.
    auto subscribed = tx.subscribe();
    EXPECT_FALSE(subscribed.has_changed());
    // rx, copy and subscribed make three receivers.
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ReceiverNoticesTheSenderGone) {
    boost::asio::io_context ctx;
    std::optional<WatchSender<int>> tx;
    // A default-constructed receiver that gets its channel later by move assignment.
    WatchReceiver<int> rx;
    {
        auto [s, r] = make_watch<int>(7);
        tx.emplace(std::move(s));
        rx = std::move(r);
    }
    // A value sent before the sender went is still delivered, then the end is reported.
    tx->send(8);
    tx.reset();
    EXPECT_TRUE(test::run_coro(ctx, rx.changed()));
    EXPECT_EQ(rx.borrow(), 8);
    // The sender is gone and nothing unseen is left, so changed() yields false.
    EXPECT_FALSE(test::run_coro(ctx, rx.changed()));

    // A waiting receiver is woken when the sender goes.
    auto [s2, r2] = make_watch<int>(0);
    auto sender = std::make_unique<WatchSender<int>>(std::move(s2));
    bool result = true;
    // result starts true, so a false result proves the wake came from the sender's end.
    boost::asio::co_spawn(ctx, r2.changed(), [&](std::exception_ptr, bool v) { result = v; });
    boost::asio::steady_timer drop(ctx, 10ms);
    drop.async_wait([&](auto) { sender.reset(); });
    ctx.restart();
    ctx.run();
    EXPECT_FALSE(result);
}

// A loop that races a watch against other events (a || b) may see another event win while
// the watch's wait has already completed in the same turn; that result is dropped. newer()
// leaves the change unseen, so the next round still finds it; changed() would have lost it.
TEST(Watch, AChangeWhoseWaitLosesARaceStaysNewForTheNextRound) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(0);
    auto immediate = []() -> awaitable<void> { co_return; };
    auto race = [&](auto wait) {
        return test::run_coro(ctx, [&]() -> awaitable<std::size_t> {
            auto won = co_await (immediate() || wait());
            co_return won.index();
        }());
    };

    tx.send(1);
    // immediate() finishes first, and the cancelled newer() wait leaves the change unseen.
    EXPECT_EQ(race([&] { return rx.newer(); }), 0u) << "the other event wins";
    EXPECT_TRUE(rx.has_changed()) << "the change is still new";
    EXPECT_TRUE(test::run_coro(ctx, rx.newer()));
    EXPECT_EQ(rx.borrow_and_update(), 1);
    EXPECT_FALSE(rx.has_changed());

    tx.send(2);
    EXPECT_EQ(race([&] { return rx.changed(); }), 0u);
    EXPECT_FALSE(rx.has_changed()) << "changed() marked the dropped change seen";

    // The sender's end: newer() tells it once nothing unseen is left.
    tx.send(3);
    { auto gone = std::move(tx); }
    // 3 is still unseen, so newer() reports true even though the sender is gone.
    EXPECT_TRUE(test::run_coro(ctx, rx.newer()));
    EXPECT_EQ(rx.borrow_and_update(), 3);
    // Now nothing unseen is left and the sender is gone, so newer() reports false.
    EXPECT_FALSE(test::run_coro(ctx, rx.newer()));
}

TEST(Watch, SenderLearnsWhenEveryReceiverIsGone) {
    boost::asio::io_context ctx;
    auto [tx, rx] = make_watch<std::string>("a");
    // rx2 is a copy of rx, then rx is moved into rx1; the moved-from rx does not count as a
    // receiver.
    auto rx2 = std::make_unique<WatchReceiver<std::string>>(rx);
    auto rx1 = std::make_unique<WatchReceiver<std::string>>(std::move(rx));
    EXPECT_EQ(tx.receiver_count(), 2u);
    bool closed = false;
    boost::asio::co_spawn(ctx, tx.closed(), [&](std::exception_ptr) { closed = true; });
    boost::asio::steady_timer t1(ctx, 5ms), t2(ctx, 10ms);
    t1.async_wait([&](auto) {
        rx1.reset();
        // rx2 is still alive, so closed() has not completed.
        EXPECT_FALSE(closed);
    });
    t2.async_wait([&](auto) { rx2.reset(); });
    ctx.run();
    EXPECT_TRUE(closed);
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send("b")) << "stored, but nobody listens";
    // The sender can still read the stored value with borrow().
    EXPECT_EQ(tx.borrow(), "b");
}

TEST(Watch, ManyUpdatesFromAnotherThreadEndWithTheLastValue) {
    boost::asio::thread_pool pool(4);
    auto [s, rx] = make_watch<int>(0);
    auto tx = std::make_unique<WatchSender<int>>(std::move(s));
    std::promise<std::pair<int, int>> done;  // last value seen, number of wake-ups
    boost::asio::co_spawn(
        boost::asio::make_strand(pool),
        [](WatchReceiver<int> rx) -> awaitable<std::pair<int, int>> {
            int last = 0, wakes = 0;
            // Several sends may be coalesced into one wake, so the wake count lies between 1 and
            // 20000.
            while (co_await rx.changed()) {
                const int v = rx.borrow();
                // Values never go backwards, because each wake sees the latest value.
                EXPECT_GE(v, last);
                last = v;
                ++wakes;
            }
            co_return std::pair{last, wakes};
        }(std::move(rx)),
        [&](std::exception_ptr, std::pair<int, int> r) { done.set_value(r); });
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i) tx->send(i);
        // Dropping the sender ends the loop once the last value has been seen.
        tx.reset();
    });
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    writer.join();
    auto [last, wakes] = fut.get();
    EXPECT_EQ(last, 20000);
    EXPECT_GE(wakes, 1);
    EXPECT_LE(wakes, 20000);
    pool.join();
}

}  // namespace
}  // namespace wendaro
