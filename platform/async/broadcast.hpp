// A broadcast channel of bounded capacity: every receiver gets, in order, every message sent
// after it subscribed. The channel holds the last `capacity` messages; a receiver that falls
// further behind gets, on its next recv, a lag report with the number of messages it lost, and
// its following recv returns the oldest message still held. A message sent while there is no
// receiver is dropped. recv reports the channel closed only once no sender is left and the
// receiver has read everything still held.
//
// Threads: send, subscribe and recv may be called from any thread; each receiver belongs to
// one task. recv is an Asio operation that can be cancelled from the waiting task's context.
// Ownership: senders (copyable) and receivers (movable) share the channel's state.
#pragma once

#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wendaro {

enum class BroadcastRecvKind {
    message,    // `value` holds the next message
    lagged,     // `missed` messages were lost; the next recv returns the oldest one still held
    closed,     // no sender is left and nothing more is held
    cancelled,  // the wait was cancelled; nothing was consumed
};

template <class T>
struct BroadcastRecv {
    BroadcastRecvKind kind = BroadcastRecvKind::closed;
    std::optional<T> value;
    std::uint64_t missed = 0;
};

namespace broadcast_detail {

template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> held;          // the last messages, oldest first
    std::uint64_t next_seq = 0;  // sequence number the next message gets
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;  // receivers that have read everything held
    std::uint64_t oldest_seq() const { return next_seq - held.size(); }
};

}  // namespace broadcast_detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    boost::asio::awaitable<BroadcastRecv<T>> recv() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (auto got = take_locked(*state)) co_return std::move(*got);
            }
            const bool woken = co_await park(state, state->mutex, state->waiters,
                                             [&] { return next_ != state->next_seq || state->senders == 0; });
            if (!woken) co_return BroadcastRecv<T>{BroadcastRecvKind::cancelled, std::nullopt, 0};
        }
    }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_seq;
    }
    std::optional<BroadcastRecv<T>> take_locked(broadcast_detail::State<T>& s) {
        const std::uint64_t oldest = s.oldest_seq();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return BroadcastRecv<T>{BroadcastRecvKind::lagged, std::nullopt, missed};
        }
        if (next_ < s.next_seq) {
            BroadcastRecv<T> out{BroadcastRecvKind::message, s.held[next_ - oldest], 0};
            ++next_;
            return out;
        }
        if (s.senders == 0) return BroadcastRecv<T>{BroadcastRecvKind::closed, std::nullopt, 0};
        return std::nullopt;
    }
    void release() {
        if (!state_) return;
        auto state = std::exchange(state_, nullptr);  // the state may go with it, after the unlock
        std::lock_guard lock(state->mutex);
        if (--state->receivers == 0) state->held.clear();
    }

    std::shared_ptr<broadcast_detail::State<T>> state_;
    std::uint64_t next_ = 0;  // sequence number of the next message this receiver reads
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Sends to every current receiver and returns how many there are; with none the message
    // is dropped and 0 returned.
    std::size_t send(T message) {
        WaitList::Waiters woken;
        std::size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers == 0) return 0;
            state_->held.push_back(std::move(message));
            if (state_->held.size() > state_->capacity) state_->held.pop_front();
            ++state_->next_seq;
            woken = state_->waiters.take_all();
        }
        WaitList::complete(std::move(woken));
        return receivers;
    }
    // A receiver of every message sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    template <class U>
    friend BroadcastSender<U> make_broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<broadcast_detail::State<T>> state) : state_(std::move(state)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        WaitList::Waiters woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) woken = state_->waiters.take_all();
        }
        WaitList::complete(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<broadcast_detail::State<T>> state_;
};

// A channel holding at most `capacity` messages (at least 1), with no receiver yet.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<broadcast_detail::State<T>>(capacity));
}

}  // namespace wendaro
