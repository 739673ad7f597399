// A set of tasks that can be aborted: a download's connection workers, a server's connections.
// spawn() starts a coroutine on an executor (the download's strand); join_next() waits for the
// next task to end and gives its result, and ready() with try_join() split that wait from the
// taking for a loop that races it against other events; abort() and abort_all() cancel tasks
// through Asio's terminal cancellation, which ends the wait a task is in (and, by Asio's
// throw-if-cancelled rule, any later one), so its frame unwinds and its RAII members release
// what it held: cleanup never awaits. Destroying the set aborts every task still running; they
// end on their own executors without anyone joining them.
//
// Threads: the set's members may be called from any thread; a cancellation is delivered on
// the task's own executor, so spawn on a strand when the io_context runs on several threads.
// T must be default-constructible (Asio's co_spawn needs it for a task that threw).
#pragma once

#include "platform/async/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace wendaro {

using TaskId = std::uint64_t;

template <class T>
struct Joined {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    TaskId id = 0;
    std::optional<Value> value;  // present when the task returned normally
    bool aborted = false;        // abort was asked for before the task ended
    std::exception_ptr error;    // what ended the task when it threw (cancellation included)
};

template <class T = void>
class JoinSet {
public:
    explicit JoinSet(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() { abort_all(); }

    TaskId spawn(boost::asio::awaitable<T> task) { return spawn(executor_, std::move(task)); }

    TaskId spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
        auto ctl = std::make_shared<Control>();
        ctl->executor = executor;
        TaskId id;
        {
            std::lock_guard lock(state_->mutex);
            id = state_->next_id++;
            state_->running.emplace(id, ctl);
        }
        std::weak_ptr<State> weak = state_;
        auto finish = [weak, id, ctl](std::exception_ptr e, std::optional<typename Joined<T>::Value> v) {
            ctl->done = true;
            // The signal must outlive the completion that is running now: release it later.
            boost::asio::post(ctl->executor, [ctl] {});
            auto state = weak.lock();
            if (!state) return;
            WaitList::Waiters woken;
            {
                std::lock_guard lock(state->mutex);
                state->running.erase(id);
                Joined<T> j;
                j.id = id;
                j.aborted = ctl->abort_requested;
                j.error = e;
                if (!e) j.value = std::move(v);
                state->finished.push_back(std::move(j));
                woken = state->joiners.take_all();
            }
            WaitList::complete(std::move(woken));
        };
        auto token = boost::asio::bind_cancellation_slot(ctl->signal.slot(), [finish](auto&&... args) {
            if constexpr (std::is_void_v<T>) {
                finish(args..., typename Joined<T>::Value{});
            } else {
                finish(std::forward<decltype(args)>(args)...);
            }
        });
        boost::asio::co_spawn(executor, std::move(task), std::move(token));
        return id;
    }

    // Asks one running task to stop; an unknown or finished id is ignored.
    void abort(TaskId id) {
        std::shared_ptr<Control> ctl;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->running.find(id);
            if (it == state_->running.end()) return;
            ctl = it->second;
            ctl->abort_requested = true;
        }
        deliver_abort(std::move(ctl));
    }

    void abort_all() {
        std::vector<std::shared_ptr<Control>> all;
        {
            std::lock_guard lock(state_->mutex);
            for (auto& [id, ctl] : state_->running) {
                ctl->abort_requested = true;
                all.push_back(ctl);
            }
        }
        for (auto& ctl : all) deliver_abort(std::move(ctl));
    }

    // The next task to end, in the order they ended; none when the set has no task left, or
    // when the wait was cancelled. It takes the end it returns: a wait raced against others
    // (a || b) that completes in the same turn as the winner has its result dropped, and the
    // end is lost. Race ready() instead and take the end with try_join() after the round.
    boost::asio::awaitable<std::optional<Joined<T>>> join_next() {
        while (co_await ready()) {
            if (auto j = try_join()) co_return j;
        }
        co_return std::nullopt;
    }

    // Waits until an ended task waits to be joined: true. False when the set has no task left,
    // or when the wait was cancelled. Takes nothing.
    boost::asio::awaitable<bool> ready() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->finished.empty()) co_return true;
                if (state->running.empty()) co_return false;
            }
            const bool woken = co_await park(state, state->mutex, state->joiners,
                                             [&] { return !state->finished.empty() || state->running.empty(); });
            if (!woken) co_return false;
        }
    }

    // The task that ended first of those not yet joined, without waiting; none when there is none.
    std::optional<Joined<T>> try_join() {
        std::lock_guard lock(state_->mutex);
        if (state_->finished.empty()) return std::nullopt;
        Joined<T> j = std::move(state_->finished.front());
        state_->finished.pop_front();
        return j;
    }

    // Tasks running or ended but not yet joined.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }

private:
    struct Control {
        boost::asio::cancellation_signal signal;
        boost::asio::any_io_executor executor;
        bool abort_requested = false;    // guarded by the state's mutex
        std::atomic<bool> done = false;  // the task has ended
    };
    struct State {
        std::mutex mutex;
        TaskId next_id = 1;
        std::map<TaskId, std::shared_ptr<Control>> running;
        std::deque<Joined<T>> finished;
        WaitList joiners;
    };

    void deliver_abort(std::shared_ptr<Control> ctl) {
        // The signal is emitted on the task's executor, where the task's operations run.
        boost::asio::post(ctl->executor, [ctl] {
            if (!ctl->done) ctl->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace wendaro
