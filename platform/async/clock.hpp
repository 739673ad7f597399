// The steady clock seam: the limiter, the rate meters, the tuner, retries and ticks read time
// and sleep through a Clock, so tests can replace it with a ManualClock and run in simulated
// time.
//
// Threads: both clocks may be read and slept on from any thread. system_clock() lives for the
// whole program; a ManualClock must outlive everything that reads it or sleeps on it.
#pragma once

#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace wendaro {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Returns once now() has reached `deadline`, or earlier when the wait is cancelled.
    virtual boost::asio::awaitable<void> sleep_until(Instant deadline) const = 0;
};

// The process's steady clock; sleeps on the runtime's timers.
const Clock& system_clock();

// Time that moves only when the test moves it. Sleepers wake when advance() or set() passes
// their deadline.
class ManualClock final : public Clock {
public:
    // Starts at an arbitrary fixed instant, well away from the clock's epoch.
    ManualClock();
    explicit ManualClock(Instant start);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    // Sleeps still parked end as if cancelled.
    ~ManualClock() override;

    Instant now() const override;
    boost::asio::awaitable<void> sleep_until(Instant deadline) const override;

    void advance(Duration d);
    // Moves to `t`; ignored when `t` lies in the past.
    void set(Instant t);
    // The earliest deadline any sleeper waits for, if any sleeps.
    std::optional<Instant> next_deadline() const;
    std::size_t sleepers() const;
    // Every sleeper's deadline, earliest first, all read at one instant. Each call above reads
    // its own instant: sleepers() then next_deadline() may count a sleep that ended in between
    // and miss the one begun since, so a test that waits for several facts to hold together
    // reads them here.
    std::vector<Instant> deadlines() const;

private:
    struct State {
        std::mutex mutex;
        Instant now;
        std::multiset<Instant> deadlines;
        WaitList sleepers;
    };
    std::shared_ptr<State> state_;
};

}  // namespace wendaro
