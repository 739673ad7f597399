#include "engine/limit.hpp"

#include "platform/base/saturate.hpp"

#include <algorithm>

namespace wendaro {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The credit an idle limiter may hand out at once.
constexpr Duration kIdleCredit = std::chrono::milliseconds(50);

}  // namespace

void rate_meter_close(RateMeter& meter, Instant now) {
    if (now <= meter.window_start) return;
    const double d = static_cast<double>(meter.bytes) / seconds(now - meter.window_start);
    meter.smoothed = meter.has_value ? 0.7 * d + 0.3 * meter.smoothed : d;
    meter.last = d;
    meter.has_value = true;
    meter.window_start = now;
    meter.bytes = 0;
}

double rate_meter_update(RateMeter& meter, Instant now) {
    const Duration elapsed = now > meter.window_start ? now - meter.window_start : Duration::zero();
    if (elapsed >= meter.window && elapsed > Duration::zero()) {
        rate_meter_close(meter, now);
        return meter.smoothed;
    }
    if (meter.has_value) return meter.smoothed;
    if (elapsed < kIdleCredit) return 0.0;
    return static_cast<double>(meter.bytes) / seconds(elapsed);
}

Limiter::Limiter(std::uint64_t limit, const Clock& clock) : limit_(limit), clock_(clock), next_(clock.now()) {}

std::optional<Instant> Limiter::reserve_slot(std::uint64_t n, std::uint64_t limit) {
    const Duration wait = saturating_duration(static_cast<double>(n) / static_cast<double>(limit));
    Instant deadline;
    Instant now;
    {
        std::lock_guard lock(mutex_);
        now = clock_.now();
        const Instant floor = now.time_since_epoch() < kIdleCredit ? now : now - kIdleCredit;
        deadline = saturating_add(std::max(next_, floor), wait);
        next_ = deadline;
    }
    if (deadline <= now) return std::nullopt;
    return deadline;
}

boost::asio::awaitable<void> Limiter::acquire(std::uint64_t n) {
    if (auto deadline = reserve(n)) co_await clock_.sleep_until(*deadline);
}

}  // namespace wendaro
