// A periodic tick that skips missed ticks instead of catching up: a loop that stalled for
// several periods gets one tick at once and the next a whole period later, never a burst.
//
// Threads: one task owns an IntervalTimer and calls tick(); the clock must outlive it.
#pragma once

#include "platform/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

namespace wendaro {

// When the tick after one due at `due` and taken at `now` falls: a period after `due` while
// the taker is less than a period late, else a period after `now` (the missed ones skipped).
Instant next_tick_after(Instant due, Instant now, Duration period);

class IntervalTimer {
public:
    // `period` below one nanosecond counts as one. The first tick is due at once.
    IntervalTimer(const Clock& clock, Duration period);

    // Waits for the next due tick: true; false when the wait was cancelled (the tick stays due).
    boost::asio::awaitable<bool> tick();
    // The two halves of tick(), for a loop that races the wait against other events: due()
    // waits until a tick is due and takes nothing (true; false when cancelled early), so a wait
    // whose result the race drops loses no tick; take() takes the tick due now, if any.
    boost::asio::awaitable<bool> due();
    bool take();

    Instant next_due() const { return due_; }
    Duration period() const { return period_; }

private:
    const Clock& clock_;
    Duration period_;
    Instant due_;
};

}  // namespace wendaro
