// A one-shot reply channel: one value sent once, from any thread (the disk writer's
// included), awaited by one coroutine. A sender dropped without sending is reported to the
// receiver as `OneShotError::dropped`; a cancelled wait as `OneShotError::cancelled`.
//
// Threads: the sender on any thread; the receiver's `receive` on the runtime.
#pragma once

#include "platform/base/result.hpp"
#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wendaro {

enum class OneShotError {
    dropped,    // the sender went away without an answer
    cancelled,  // the wait was cancelled
};

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    WaitList waiter;  // touched under `mutex`
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            state_ = std::move(o.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    ~OneShotSender() { finish(std::nullopt); }

    // Answers once; a later call, or an answer nobody waits for any more, is dropped.
    void send(T value) { finish(std::move(value)); }

private:
    void finish(std::optional<T> value) {
        if (!state_) return;
        WaitList::Waiters waiting;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            state_->sender_gone = true;
            waiting = state_->waiter.take_all();
        }
        WaitList::complete(std::move(waiting));
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    boost::asio::awaitable<Result<T, OneShotError>> receive() {
        auto keep = state_;
        auto& s = *keep;
        bool woken = co_await park(keep, s.mutex, s.waiter, [&s] { return s.sender_gone; });
        std::lock_guard lock(s.mutex);
        if (s.value) co_return Result<T, OneShotError>(boost::system::in_place_value, std::move(*s.value));
        co_return woken ? OneShotError::dropped : OneShotError::cancelled;
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace wendaro
