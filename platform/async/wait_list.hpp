// Parked coroutines of the asynchronous building blocks (watch, broadcast, notify, join set,
// manual clock). A WaitList lives inside a shared state next to the mutex that guards it;
// every member function is called with that mutex held, except complete(), which is called
// after it has been released.
//
// A parked wait ends in one of two ways:
// - woken: the owner takes it out of the list (take_all, take_one) and completes it;
// - cancelled through Asio's per-operation cancellation (parallel_group, awaitable_operators,
//   a cancelled task): the cancellation handler takes it out of the list under the mutex and
//   completes it with operation_aborted. Whichever of the two takes it out first decides.
// Completions are always posted to the waiting coroutine's executor, never run inline, and the
// parked wait counts as outstanding work of that executor. As with Asio's own operations, a
// cancellation is emitted from the context the waiting coroutine runs in (its strand), and a
// wait still parked when its execution context shuts down (an io_context or a thread pool being
// destroyed) is destroyed there without being completed: its coroutine frame goes, and with it
// whatever the frame held, the owner of the list it waited on included.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <list>

namespace wendaro {

namespace wait_list_detail {
struct Parked;
}

class WaitList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    struct Waiter {
        Waiter(std::uint64_t i, boost::asio::any_io_executor ex, Handler h)
            : id(i), executor(std::move(ex)), handler(std::move(h)) {}
        // Boost 1.81's any_completion_handler recurses without end in its move assignment
        // (and, through its converting constructor, in any copy): waiters are only
        // move-constructed, and the lists are node-based so that erasing moves nothing.
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) = delete;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        std::uint64_t id = 0;
        boost::asio::any_io_executor executor;  // tracks outstanding work while parked
        Handler handler;
        // The record of this wait in its execution context's parked waits, while parked.
        std::shared_ptr<wait_list_detail::Parked> parked;
        std::uint64_t parked_key = 0;
    };

    using Waiters = std::list<Waiter>;

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Waiters still parked when the owner goes are completed with operation_aborted.
    ~WaitList();

    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // Parks a wait. `owner` is the shared state holding this list and `mutex`; the cancellation
    // handler holds it weakly, so a wait never keeps its owner alive.
    void add(const std::weak_ptr<void>& owner, std::mutex& mutex, boost::asio::any_io_executor executor,
             Handler handler);

    Waiters take_all();
    // At most one waiter, the longest parked.
    Waiters take_one();
    // The waiter parked under `id` (its Waiter::id), while it is still parked.
    Waiters take_id(std::uint64_t id);

    // Completes taken waiters; call without the mutex held.
    static void complete(Waiters waiters, boost::system::error_code ec = {});
    static void complete(Waiter waiter, boost::system::error_code ec = {});

private:
    Waiters waiters_;
    std::uint64_t next_id_ = 1;
};

// Parks the calling coroutine on `list` unless `ready()`, checked under `mutex`, already holds.
// Returns true when woken (or ready at once), false when the wait was cancelled. One wake-up is
// not a promise that the condition holds: callers check it again.
template <class Ready>
boost::asio::awaitable<bool> park(std::weak_ptr<void> owner, std::mutex& mutex, WaitList& list, Ready ready) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
            std::unique_lock lock(mutex);
            if (ready()) {
                lock.unlock();
                WaitList::complete(WaitList::Waiter{0, executor, WaitList::Handler(std::move(handler))});
                return;
            }
            list.add(owner, mutex, executor, WaitList::Handler(std::move(handler)));
        },
        token);
    co_return !ec;
}

}  // namespace wendaro
