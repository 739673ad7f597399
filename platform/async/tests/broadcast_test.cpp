/*
 * Tests a broadcast channel backed by a ring of fixed capacity. Each subscribed receiver reads
 * every message sent after it subscribed, unless it falls more than the capacity behind. recv()
 * yields a BroadcastRecv whose kind is message, lagged (with a count of missed messages), or
 * closed once every sender copy is gone and the held messages have been read. send() returns how
 * many receivers the message reached.
 */
#include "platform/async/broadcast.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Kind = BroadcastRecvKind;

TEST(Broadcast, ReceiverFarBehindGetsTheLagCountThenTheOldestHeld) {
    boost::asio::io_context ctx;
    auto tx = make_broadcast<int>(256);
    auto rx = tx.subscribe();
    // Each send reaches the one receiver. The 257th send into a ring of 256 overwrites message 1.
    for (int i = 1; i <= 257; ++i) EXPECT_EQ(tx.send(i), 1u);

    auto lag = test::run_coro(ctx, rx.recv());
    EXPECT_EQ(lag.kind, Kind::lagged);
    EXPECT_EQ(lag.missed, 1u);
    for (int want = 2; want <= 257; ++want) {
        auto m = test::run_coro(ctx, rx.recv());
        ASSERT_EQ(m.kind, Kind::message);
        ASSERT_EQ(*m.value, want);
    }
    // Falling behind again counts only what was lost this time.
    for (int i = 0; i < 300; ++i) tx.send(1000 + i);
    auto lag2 = test::run_coro(ctx, rx.recv());
    EXPECT_EQ(lag2.kind, Kind::lagged);
    // After reading up to 257, the test sends 1000 to 1299. The ring keeps the last 256 of them,
    // 1044 to 1299, so 300 - 256 = 44 are missed and 1044 comes next.
    EXPECT_EQ(lag2.missed, 44u);
    EXPECT_EQ(*test::run_coro(ctx, rx.recv()).value, 1044);
}

TEST(Broadcast, MessagesWithoutReceiverAreDroppedAndClosedComesLast) {
    boost::asio::io_context ctx;
    auto tx = std::make_unique<BroadcastSender<std::string>>(make_broadcast<std::string>(4));
    // With no subscriber the message reaches 0 receivers and is not kept for later subscribers, so
    // rx reads "a" first.
    EXPECT_EQ(tx->send("nobody"), 0u);
    auto rx = tx->subscribe();
    auto rx2 = tx->subscribe();
    EXPECT_EQ(tx->send("a"), 2u);
    // A copy of the sender keeps the channel open after the original is reset.
    auto copy = std::make_unique<BroadcastSender<std::string>>(*tx);
    tx->send("b");
    tx.reset();
    EXPECT_EQ(*test::run_coro(ctx, rx.recv()).value, "a");
    copy.reset();  // the last sender
    // "b" was sent before the last sender went, so it is still delivered, and closed comes only
    // after it.
    EXPECT_EQ(*test::run_coro(ctx, rx.recv()).value, "b");
    EXPECT_EQ(test::run_coro(ctx, rx.recv()).kind, Kind::closed);
    // Each receiver keeps its own read position: rx2 has read nothing yet.
    EXPECT_EQ(*test::run_coro(ctx, rx2.recv()).value, "a");
}

TEST(Broadcast, WaitingReceiverWakesAndCancelledReceiveConsumesNothing) {
    boost::asio::io_context ctx;
    auto tx = make_broadcast<int>(8);
    auto rx = tx.subscribe();
    // Nothing sent: the timer wins, and the cancelled receive leaves the channel as it was.
    auto r = test::run_coro(ctx, [&]() -> awaitable<std::variant<BroadcastRecv<int>, std::monostate>> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
        // The || operator cancels the losing recv() when the timer ends first.
        co_return co_await (rx.recv() || t.async_wait(boost::asio::use_awaitable));
    }());
    EXPECT_EQ(r.index(), 1u);

    int got = 0;
    // The handler reads value directly, because the receive is expected to end with a message.
    boost::asio::co_spawn(ctx, rx.recv(), [&](std::exception_ptr, BroadcastRecv<int> m) { got = *m.value; });
    boost::asio::steady_timer later(ctx, 5ms);
    // The send comes 5 ms later from a timer handler on the same context and wakes the parked
    // receive.
    later.async_wait([&](auto) { tx.send(42); });
    ctx.restart();
    ctx.run();
    EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace wendaro
