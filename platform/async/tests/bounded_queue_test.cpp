/*
 * Tests a bounded multi-producer queue and a one-shot channel, both driven by Boost.Asio
 * coroutines. A sender awaits send() and gets a Result that fails with QueueError::cancelled or
 * QueueError::closed. The receiver's blocking receive() gives an empty optional once every sender
 * is gone or the queue is closed. Each test drives an io_context by hand with poll(), run() and
 * restart(), so it can check state while a send is parked and then let the send finish. The
 * one-shot tests cover an answer from another thread, a dropped sender, a cancelled receive, and
 * destroying the context as soon as run() returns.
 */
#include "platform/async/bounded_queue.hpp"
#include "platform/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `fn` to completion on a fresh io_context and returns its result.
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> coro) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
        // An exception from the coroutine is rethrown inside the completion handler, so it leaves
        // io.run() and reaches the test.
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    // restart() clears the stopped state that run() leaves behind, so the same io_context can run
    // the next coroutine.
    io.restart();
    return std::move(*out);
}

TEST(BoundedQueue, DeliversInOrderAcrossThreadsAndEndsWhenSendersAreGone) {
    auto [tx, rx] = make_bounded_queue<int>(4);
    std::vector<int> got;
    // The consumer blocks in receive() on its own thread. Its loop ends only when receive() gives
    // an empty optional, which happens once the sender moved into the coroutine below is
    // destroyed.
    std::thread consumer([&rx = rx, &got] {
        while (auto v = rx.receive()) got.push_back(*v);
    });
    asio::io_context io;
    // tx is moved into the coroutine's parameter, so the last sender dies with the coroutine
    // frame, and that ends the consumer loop.
    int sent = run_coro(io, [](BoundedSender<int> tx) -> asio::awaitable<int> {
        int n = 0;
        // With capacity 4, a send finding four messages queued suspends until the consumer frees a
        // place. Only sends that succeed are counted.
        for (int i = 0; i < 1000; ++i)
            if (co_await tx.send(i)) ++n;
        co_return n;
    }(std::move(tx)));
    consumer.join();
    EXPECT_EQ(sent, 1000);
    ASSERT_EQ(got.size(), 1000u);
    // The receiving thread must see exactly the order in which the messages were sent.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueue, FullQueueMakesTheSenderWaitUntilAPlaceIsFree) {
    // tx is copied into the coroutine below, so the test keeps its own sender and the queue stays
    // open after the coroutine ends.
    auto [tx, rx] = make_bounded_queue<int>(64);
    asio::io_context io;
    std::atomic<bool> done{false};
    asio::co_spawn(
        io,
        [](BoundedSender<int> tx, std::atomic<bool>& done) -> asio::awaitable<void> {
            for (int i = 0; i < 64; ++i) (void)co_await tx.send(i);
            EXPECT_EQ(tx.free_places(), 0u);
            auto r = co_await tx.send(64);
            EXPECT_TRUE(r);
            done = true;
        }(tx, done),
        asio::detached);
    // poll() runs only ready work and does not block. The coroutine fills the 64 places and parks
    // on the 65th send.
    io.poll();
    EXPECT_FALSE(done);  // the 65th waits
    // Taking one message from this thread frees a place, which lets the parked send complete.
    EXPECT_EQ(rx.receive(), 0);
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    // The woken send took the freed place, so the queue is full again.
    EXPECT_EQ(tx.free_places(), 0u);
}

TEST(BoundedQueue, CancelledWaitDropsTheMessageAndLeavesTheQueueUsable) {
    // With capacity 1, the first send fills the queue and the second parks. That parked send is
    // the one that gets cancelled.
    auto [tx, rx] = make_bounded_queue<int>(1);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<Result<void, QueueError>> second;
    asio::co_spawn(
        io,
        [](BoundedSender<int> tx, std::optional<Result<void, QueueError>>& out) -> asio::awaitable<void> {
            (void)co_await tx.send(1);
            out = co_await tx.send(2);
        }(tx, second),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    EXPECT_FALSE(second);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    ASSERT_TRUE(second);
    // The cancelled send reports cancelled and its message 2 is not queued, so 1 is the next
    // message out.
    EXPECT_EQ(second->error(), QueueError::cancelled);
    EXPECT_EQ(rx.receive(), 1);
    io.restart();
    // After a cancelled wait the queue still works: receiving 1 freed the place, so send(3)
    // completes without waiting.
    auto third = run_coro(io, tx.send(3));
    EXPECT_TRUE(third);
    EXPECT_EQ(rx.receive(), 3);
}

TEST(BoundedQueue, ClosingDropsQueuedMessagesAndFailsWaitingAndLaterSends) {
    // Messages are shared_ptrs so that a weak_ptr can show whether the queue destroyed one it
    // held.
    auto [tx, rx] = make_bounded_queue<std::shared_ptr<int>>(1);
    auto probe = std::make_shared<int>(7);
    std::weak_ptr<int> watch = probe;
    asio::io_context io;
    std::optional<Result<void, QueueError>> waiting;
    asio::co_spawn(
        io,
        [](BoundedSender<std::shared_ptr<int>> tx, std::shared_ptr<int> p,
           std::optional<Result<void, QueueError>>& out) -> asio::awaitable<void> {
            (void)co_await tx.send(std::move(p));
            // The queue already holds the probe, so this send parks.
            out = co_await tx.send(std::make_shared<int>(8));
        }(tx, std::move(probe), waiting),
        asio::detached);
    io.poll();
    EXPECT_FALSE(waiting);
    // Closing from the receiving side destroys the held message at once and wakes the parked
    // sender.
    rx.close();
    EXPECT_TRUE(watch.expired());  // the queued message was dropped
    io.restart();
    io.run();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error(), QueueError::closed);
    io.restart();
    // A send after close fails at once instead of waiting.
    EXPECT_EQ(run_coro(io, tx.send(nullptr)).error(), QueueError::closed);
    EXPECT_EQ(tx.free_places(), 0u);
    // A closed queue gives nothing, even to a blocking receive.
    EXPECT_FALSE(rx.receive());
}

TEST(OneShot, AnswerFromAnotherThreadDropAndCancel) {
    asio::io_context io;
    {
        auto [tx, rx] = make_oneshot<int>();
        // The sender is moved into the thread, so the answer is sent and the sender is destroyed
        // off the io thread.
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            tx.send(42);
        });
        // run() does not return while the receive is parked; it keeps waiting for the answer from
        // the other thread.
        auto r = run_coro(io, rx.receive());
        t.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 42);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        // The thread only destroys the sender moved into it, so the receiver sees dropped instead
        // of a value.
        std::thread t([tx = std::move(tx)]() mutable {});
        t.join();
        EXPECT_EQ(run_coro(io, rx.receive()).error(), OneShotError::dropped);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        asio::cancellation_signal cancel;
        std::optional<Result<int, OneShotError>> got;
        asio::co_spawn(
            io,
            [](OneShotReceiver<int> rx, std::optional<Result<int, OneShotError>>& out) -> asio::awaitable<void> {
                out = co_await rx.receive();
            }(rx, got),
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // poll() parks the receive before cancellation is emitted, so the parked wait is what gets
        // cancelled.
        io.poll();
        cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        io.run();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->error(), OneShotError::cancelled);
    }
}

// The answering thread holds the runtime until its send is done with it: the runtime's run()
// returns for want of work only then, and the runtime may end at once.
TEST(OneShot, RuntimeMayEndAsSoonAsItsRunEnds) {
    // Many rounds make it more likely to catch a send that still touches the context while the
    // context is destroyed.
    for (int round = 0; round < 300; ++round) {
        auto io = std::make_unique<asio::io_context>();
        auto [tx, rx] = make_oneshot<int>();
        std::optional<Result<int, OneShotError>> got;
        asio::co_spawn(
            *io,
            [](OneShotReceiver<int> rx, std::optional<Result<int, OneShotError>>& out) -> asio::awaitable<void> {
                out = co_await rx.receive();
            }(std::move(rx), got),
            asio::detached);
        io->poll();
        // The answer comes from another thread while the receive is already parked.
        std::thread t([tx = std::move(tx), round]() mutable { tx.send(round); });
        io->restart();
        io->run();
        // The context is destroyed before the sending thread is joined, while that thread may
        // still be returning from send().
        io.reset();
        t.join();
        ASSERT_TRUE(got && *got) << "round " << round;
        ASSERT_EQ(**got, round);
    }
}

}  // namespace
}  // namespace wendaro
