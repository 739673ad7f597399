/*
 * Tests a set of coroutine tasks on one executor. spawn() returns a TaskId, and join_next() waits
 * for the next task to end and yields a Joined holding the id and either the value or the aborted
 * flag. join_next() yields nothing once no task is left. abort(), abort_all() and destroying the
 * set cancel tasks, and Held counters show that cancelled frames release what they held. ready()
 * and try_join() split waiting from taking, so an end is not lost when the wait loses a || race.
 */
#include "platform/async/join_set.hpp"
#include "platform/async/notify.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace wendaro {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Counts live holders: the stand-in for a connection slot or a file a task owns.
struct Held {
    // Shared by reference and atomic, since tasks may run on pool threads. Construction adds one
    // and destruction removes one.
    explicit Held(std::atomic<int>& c) : count(c) { ++count; }
    ~Held() { --count; }
    std::atomic<int>& count;
};

awaitable<int> hold_and_wait_forever(std::atomic<int>& held, Notify& never) {
    Held h(held);
    // Nothing ever notifies this Notify, so the wait ends only by cancellation.
    co_await never.notified();
    co_await never.notified();  // a second wait: cancellation must end this one too
    co_return 1;
}

awaitable<int> sleep_then_return(int ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return ms;
}

awaitable<int> hold_and_sleep_an_hour(std::atomic<int>& held) {
    Held h(held);
    // Held stays alive for the full hour unless the task is cancelled.
    co_return co_await sleep_then_return(3'600'000);
}

TEST(JoinSet, JoinsTasksInTheOrderTheyEnd) {
    boost::asio::io_context ctx;
    JoinSet<int> set(ctx.get_executor());
    // The tasks are spawned out of order; the timers make them end at 1, 15 and 30 ms.
    set.spawn(sleep_then_return(30));
    set.spawn(sleep_then_return(1));
    set.spawn(sleep_then_return(15));
    EXPECT_EQ(set.size(), 3u);
    auto values = test::run_coro(ctx, [&]() -> awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto j = co_await set.join_next()) {
            EXPECT_FALSE(j->aborted);
            // value is empty only for an aborted task.
            out.push_back(j->value.value());
        }
        co_return out;
    }());
    EXPECT_EQ(values, (std::vector<int>{1, 15, 30}));
    EXPECT_TRUE(set.empty());
}

TEST(JoinSet, AbortedTaskReleasesWhatItHeld) {
    boost::asio::thread_pool pool(4);
    // The strand serialises the set and the joining coroutine while the work still runs across the
    // pool's threads.
    auto strand = boost::asio::make_strand(pool);
    std::atomic<int> held = 0;
    Notify never;
    JoinSet<int> set(strand);
    const TaskId a = set.spawn(hold_and_wait_forever(held, never));
    set.spawn(hold_and_wait_forever(held, never));
    // c ends after 1 ms; the other two only end when aborted.
    const TaskId c = set.spawn(sleep_then_return(1));

    std::promise<std::vector<Joined<int>>> result;
    boost::asio::co_spawn(
        strand,
        [&]() -> awaitable<std::vector<Joined<int>>> {
            std::vector<Joined<int>> out;
            out.push_back(*co_await set.join_next());  // the one that ends by itself
            // c has ended, and the two waiting tasks still hold their counters.
            EXPECT_EQ(held.load(), 2);
            // The abort does not end a at once. The next join_next yields it as aborted, and by
            // then its Held is destroyed.
            set.abort(a);
            out.push_back(*co_await set.join_next());
            EXPECT_EQ(held.load(), 1);
            // abort_all cancels the one task left, the second waiter.
            set.abort_all();
            out.push_back(*co_await set.join_next());
            // No task is left, so join_next yields nothing.
            EXPECT_FALSE(co_await set.join_next());
            co_return out;
        },
        [&](std::exception_ptr, std::vector<Joined<int>> v) { result.set_value(std::move(v)); });
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto joined = fut.get();
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].id, c);
    EXPECT_EQ(joined[0].value, 1);
    EXPECT_EQ(joined[1].id, a);
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(joined[i].aborted);
        EXPECT_FALSE(joined[i].value);
    }
    EXPECT_EQ(held.load(), 0);
    pool.join();
}

TEST(JoinSet, DestroyingTheSetAbortsItsTasks) {
    boost::asio::io_context ctx;
    std::atomic<int> held = 0;
    Notify never;
    {
        JoinSet<int> set(ctx.get_executor());
        set.spawn(hold_and_wait_forever(held, never));
        set.spawn(hold_and_sleep_an_hour(held));
        // poll() starts both tasks, so each builds its Held before the set is destroyed.
        ctx.poll();
        EXPECT_EQ(held.load(), 2);
    }
    ctx.run();  // returns only when both tasks have ended
    EXPECT_EQ(held.load(), 0);
}

// Returns after `n` turns of its io_context.
awaitable<int> after_hops(int n, int value = 0) {
    // Each post to the coroutine's own executor costs one turn of the io_context.
    for (int i = 0; i < n; ++i)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return value;
}

// A loop that waits for the first of a task's end and another event (a || b) sees, in some
// schedules, the other event win while the set's wait has already completed in the same turn;
// the race drops that wait's result. ready() takes nothing, so the end is still there for
// try_join after the round; join_next() took it, and it is lost. Every schedule: the task and
// the other event each complete after 0 to 6 turns.
TEST(JoinSet, AnEndWhoseWaitLosesARaceIsStillJoinedAfterTheRound) {
    // 7 task delays times 7 event delays times 2 wait styles gives 98 runs.
    constexpr int most_hops = 6;
    int lost_by_join_next = 0;
    for (int task = 0; task <= most_hops; ++task) {
        for (int other = 0; other <= most_hops; ++other) {
            SCOPED_TRACE("task after " + std::to_string(task) + " turns, other event after " + std::to_string(other));
            // When taking is true the loop waits with join_next, which takes the end. When false
            // it waits with ready(), which only reports the end.
            for (const bool taking : {false, true}) {
                boost::asio::io_context ctx;
                JoinSet<int> set(ctx.get_executor());
                set.spawn(after_hops(task, 7));
                const int joined = test::run_coro(ctx, [&]() -> awaitable<int> {
                    int ends = 0;
                    if (taking) {
                        // If after_hops(other) wins, an end that join_next already took in the
                        // same turn is dropped with the race result.
                        auto won = co_await (set.join_next() || after_hops(other));
                        if (won.index() == 0 && std::get<0>(won)) ++ends;
                    } else {
                        auto won = co_await (set.ready() || after_hops(other));
                        // If ready() won, it must report true, because nothing has taken the end.
                        EXPECT_TRUE(won.index() == 1 || std::get<0>(won)) << "ready() tells an end";
                    }
                    // try_join takes ends already present, without waiting.
                    while (auto j = set.try_join()) {
                        EXPECT_EQ(j->value, 7);
                        ++ends;
                    }
                    while (auto j = co_await set.join_next()) ++ends;
                    co_return ends;
                }());
                if (taking) {
                    // Counts runs in which the task's end was never joined.
                    lost_by_join_next += joined == 0 ? 1 : 0;
                } else {
                    EXPECT_EQ(joined, 1) << "the end was joined exactly once";
                }
                EXPECT_TRUE(set.empty());
            }
        }
    }
    EXPECT_GT(lost_by_join_next, 0) << "no schedule shows the loss this guards against";
}

TEST(JoinSet, ReadyTellsAnEndWithoutTakingItAndFalseOnceNoTaskIsLeft) {
    boost::asio::io_context ctx;
    JoinSet<int> set(ctx.get_executor());
    EXPECT_FALSE(set.try_join());
    // On an empty set, ready() reports false at once.
    EXPECT_FALSE(test::run_coro(ctx, set.ready())) << "an empty set";
    set.spawn(after_hops(2, 5));
    // ready() waits the two turns until the task ends, then reports true.
    EXPECT_TRUE(test::run_coro(ctx, set.ready()));
    EXPECT_TRUE(test::run_coro(ctx, set.ready())) << "nothing was taken";
    EXPECT_EQ(set.size(), 1u);
    auto j = set.try_join();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->value, 5);
    EXPECT_FALSE(set.try_join());
    // try_join took the last task, so ready() is false again.
    EXPECT_FALSE(test::run_coro(ctx, set.ready()));
}

}  // namespace
}  // namespace wendaro
