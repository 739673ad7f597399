/*
 * Computes skip-ahead tick times and waits for them on a Clock. due() only waits and take() only
 * advances the due time, which lets a racing loop wait without losing ticks.
 */
#include "platform/async/interval.hpp"

namespace wendaro {

Instant next_tick_after(Instant due, Instant now, Duration period) {
    // Example, period 10: due 100, taken at 105, gives 110; taken at 125, gives 135.
    if (now - due >= period) return now + period;
    return due + period;
}

IntervalTimer::IntervalTimer(const Clock& clock, Duration period)
    : clock_(clock), period_(period < Duration(1) ? Duration(1) : period), due_(clock.now()) {}

boost::asio::awaitable<bool> IntervalTimer::tick() {
    const bool ready = co_await due();
    if (!ready) co_return false;
    co_return take();
}

boost::asio::awaitable<bool> IntervalTimer::due() {
    // A cancelled sleep returns early, so the recheck decides the result.
    if (clock_.now() < due_) co_await clock_.sleep_until(due_);
    co_return clock_.now() >= due_;
}

bool IntervalTimer::take() {
    const Instant now = clock_.now();
    if (now < due_) return false;
    due_ = next_tick_after(due_, now, period_);
    return true;
}

}  // namespace wendaro
