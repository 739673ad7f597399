#include "platform/async/interval.hpp"

namespace wendaro {

Instant next_tick_after(Instant due, Instant now, Duration period) {
    if (now - due >= period) return now + period;
    return due + period;
}

IntervalTimer::IntervalTimer(const Clock& clock, Duration period)
    : clock_(clock), period_(period < Duration(1) ? Duration(1) : period), due_(clock.now()) {}

boost::asio::awaitable<bool> IntervalTimer::tick() {
    if (clock_.now() < due_) {
        co_await clock_.sleep_until(due_);
        if (clock_.now() < due_) co_return false;
    }
    due_ = next_tick_after(due_, clock_.now(), period_);
    co_return true;
}

}  // namespace wendaro
