// A watch channel: one sender publishes the latest value of something (the interface list, the
// routes, a job's control value); receivers read it and wait until a newer one exists. Only the
// latest value is kept; a receiver that was away sees the newest value, never the ones between.
//
// Threads: every member may be called from any thread. Each receiver belongs to one task at a
// time (it remembers which version that task has seen); copy it to hand it to another task.
// Waits are Asio operations that can be cancelled (parallel_group, awaitable_operators `||`,
// an aborted task); the cancellation is emitted from the waiting task's own context.
// Ownership: the sender (movable, one owner) and every receiver share the channel's state;
// it goes with the last of them. Dropping the sender wakes every waiting receiver.
#pragma once

#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace wendaro {

template <class T>
class WatchSender;

namespace watch_detail {

template <class T>
struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;  // bumped by every send
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitList changed;  // receivers waiting for a newer version or the sender's end
    WaitList closed;   // the sender waiting for the last receiver to go
};

}  // namespace watch_detail

template <class T>
class WatchReceiver {
public:
    // Detached: no channel; changed() returns false at once. Only assignment gives it one.
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() { detach(); }

    // A copy of the latest value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // The sender still exists (false for a detached receiver).
    bool sender_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->sender_alive;
    }
    // A value newer than the last one seen exists.
    bool has_changed() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    // Waits until a value newer than the last seen exists and marks it seen: true. False when
    // the sender is gone and nothing newer exists, or when the wait was cancelled (then nothing
    // is marked seen).
    boost::asio::awaitable<bool> changed() { return wait_for_newer(true); }
    // As changed(), but marks nothing seen: the change stays new until borrow_and_update reads
    // it. For a wait raced against others (a || b), which may complete and still have its
    // result dropped when another wins in the same turn: changed() would have marked the
    // change seen, and it would be lost.
    boost::asio::awaitable<bool> newer() { return wait_for_newer(false); }

private:
    friend class WatchSender<T>;
    boost::asio::awaitable<bool> wait_for_newer(bool mark_seen) {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    if (mark_seen) seen_ = state->version;
                    co_return true;
                }
                if (!state->sender_alive) co_return false;
            }
            const bool woken = co_await park(state, state->mutex, state->changed,
                                             [&] { return state->version != seen_ || !state->sender_alive; });
            if (!woken) co_return false;
        }
    }
    WatchReceiver(std::shared_ptr<watch_detail::State<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void detach() {
        if (!state_) return;
        WaitList::Waiters woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->receivers == 0) woken = state_->closed.take_all();
        }
        WaitList::complete(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<watch_detail::State<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Stores the value as the latest, bumps the version and wakes every waiting receiver.
    // Returns whether any receiver exists; the value is stored either way.
    bool send(T value) {
        WaitList::Waiters woken;
        bool any = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            any = state_->receivers > 0;
            woken = state_->changed.take_all();
        }
        WaitList::complete(std::move(woken));
        return any;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::uint64_t version;
        {
            std::lock_guard lock(state_->mutex);
            version = state_->version;
        }
        return WatchReceiver<T>(state_, version);
    }
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    // Completes once every receiver is gone (at once when there is none); returns early when
    // cancelled.
    boost::asio::awaitable<void> closed() const {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->receivers == 0) co_return;
            }
            if (!co_await park(state, state->mutex, state->closed, [&] { return state->receivers == 0; })) co_return;
        }
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        WaitList::Waiters woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            woken = state_->changed.take_all();
        }
        WaitList::complete(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<watch_detail::State<T>> state_;
};

// A channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<watch_detail::State<T>>(std::move(initial));
    WatchSender<T> sender(state);
    WatchReceiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace wendaro
