#include "platform/async/notify.hpp"

#include <boost/asio/error.hpp>

namespace wendaro {

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
    // A waiter's frame holds the state: end the waits, or the two would keep each other alive.
    WaitList::Waiters waiting;
    {
        std::lock_guard lock(state_->mutex);
        waiting = state_->waiters.take_all();
    }
    WaitList::complete(std::move(waiting), boost::asio::error::operation_aborted);
}

void Notify::notify_one() {
    WaitList::Waiters woken;
    {
        std::lock_guard lock(state_->mutex);
        woken = state_->waiters.take_one();
        if (woken.empty()) state_->permit = true;
    }
    WaitList::complete(std::move(woken));
}

bool Notify::has_permit() const {
    std::lock_guard lock(state_->mutex);
    return state_->permit;
}

boost::asio::awaitable<void> Notify::notified() {
    auto state = state_;
    // A waiter woken by notify_one() was handed the permit directly; one that finds a stored
    // permit takes it.
    co_await park(state, state->mutex, state->waiters, [&] {
        if (!state->permit) return false;
        state->permit = false;
        return true;
    });
}

}  // namespace wendaro
