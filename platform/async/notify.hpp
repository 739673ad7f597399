// A wake-up signal that stores at most one permit. notify_one() wakes the longest waiting
// coroutine, or, when nobody waits, stores one permit for the next notified(); several
// notifications with nobody waiting count as one.
//
// Threads: notify_one() may be called from any thread, including threads outside the runtime.
// notified() runs on the runtime. A Notify is neither copied nor moved; share it by pointer.
#pragma once

#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace wendaro {

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    // Waits still parked end as if cancelled.
    ~Notify();

    void notify_one();
    // Returns once a permit is taken; returns early, without taking one, when cancelled.
    // A notification that reaches a wait while its cancellation is under way is used up by it.
    boost::asio::awaitable<void> notified();
    // True while a permit is stored (no waiter has taken it yet).
    bool has_permit() const;

private:
    struct State {
        std::mutex mutex;
        bool permit = false;
        WaitList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace wendaro
