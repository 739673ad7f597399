// A bounded multi-producer, single-consumer queue between coroutines and one blocking
// thread: senders await a free place (cancellable), the consumer thread blocks in
// `receive`. It is the back-pressure between a download's connections and its disk writer.
//
// Ends: `BoundedSender` is copyable (every copy counts as a sender); `BoundedReceiver` is
// move-only and belongs to the consuming thread. The queue closes when the receiver closes
// or goes away: the messages still queued are dropped unanswered, waiting and later sends
// fail with `QueueError::closed`. When every sender is gone, `receive` drains what is queued
// and then reports the end.
//
// Threads: senders from any thread of the runtime; the receiver only on its own thread.
// The queue's mutex is held for one push, one pop or one check, never across a wait.
#pragma once

#include "platform/base/result.hpp"
#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wendaro {

enum class QueueError {
    closed,     // the receiver is gone; the message was dropped
    cancelled,  // the wait for a free place was cancelled; the message was dropped
};

namespace detail {

template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;  // the consumer waits here
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool closed = false;
    WaitList space;  // senders waiting for a free place; touched under `mutex`

    bool can_send() const { return closed || items.size() < capacity; }
};

}  // namespace detail

template <class T>
class BoundedSender {
public:
    BoundedSender() = default;
    explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
    BoundedSender(const BoundedSender& o) : state_(o.state_) { attach(); }
    BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
    BoundedSender& operator=(BoundedSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BoundedSender() { reset(); }

    // Drops this sender; the last one lets the consumer see the end of the queue.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    // Queues `value`, waiting while the queue is full. Success means queued, not handled.
    boost::asio::awaitable<Result<void, QueueError>> send(T value) const {
        auto keep = state_;  // the frame holds the queue, whatever becomes of *this
        auto& s = *keep;
        for (;;) {
            {
                std::lock_guard lock(s.mutex);
                if (s.closed) co_return QueueError::closed;
                if (s.items.size() < s.capacity) {
                    s.items.push_back(std::move(value));
                    s.ready.notify_one();
                    co_return Result<void, QueueError>{};
                }
            }
            bool woken = co_await park(keep, s.mutex, s.space, [&s] { return s.can_send(); });
            if (!woken) {
                // A wake meant for this sender may have been used up: pass it on.
                WaitList::Waiters next;
                {
                    std::lock_guard lock(s.mutex);
                    if (s.can_send()) next = s.space.take_one();
                }
                WaitList::complete(std::move(next));
                co_return QueueError::cancelled;
            }
        }
    }

    // Free places now, 0 when the queue is closed.
    std::size_t free_places() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed ? 0 : state_->capacity - state_->items.size();
    }
    std::size_t capacity() const { return state_->capacity; }
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class BoundedReceiver {
public:
    explicit BoundedReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&&) = delete;
    BoundedReceiver(const BoundedReceiver&) = delete;
    ~BoundedReceiver() { close(); }

    // Blocks until a message arrives; nothing once every sender is gone and the queue is
    // empty, or after `close`.
    std::optional<T> receive() {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.ready.wait(lock, [&] { return s.closed || !s.items.empty() || s.senders == 0; });
        if (s.closed || s.items.empty()) return std::nullopt;
        T value = std::move(s.items.front());
        s.items.pop_front();
        auto next = s.space.take_one();
        lock.unlock();
        WaitList::complete(std::move(next));
        return value;
    }

    // Closes the queue: queued messages are dropped (outside the lock, since dropping one
    // may answer a reply channel), waiting senders fail.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        WaitList::Waiters waiting;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->closed = true;
            dropped.swap(state_->items);
            waiting = state_->space.take_all();
        }
        WaitList::complete(std::move(waiting));
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace wendaro
