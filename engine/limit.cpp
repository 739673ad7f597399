#include "engine/limit.hpp"

#include "platform/base/saturate.hpp"

#include <algorithm>

namespace wendaro {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The credit an idle limiter may hand out at once.
constexpr Duration kIdleCredit = std::chrono::milliseconds(50);

// A share that reserved within this time counts among those the limit is shared by; one that
// waited for a slot within kWaitedWithin takes all it may, one that did not takes only its rate
// (over windows of kShareWindow) and leaves the rest to the others.
constexpr Duration kActiveWithin = std::chrono::seconds(1);
constexpr Duration kWaitedWithin = std::chrono::milliseconds(500);
constexpr Duration kShareWindow = std::chrono::milliseconds(500);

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

std::optional<Instant> Limiter::reserve_slot(std::uint64_t n, std::uint64_t limit, LimitShare* share) {
    const Duration wait = saturating_duration(static_cast<double>(n) / static_cast<double>(limit));
    Instant deadline;
    Instant now;
    {
        std::lock_guard lock(mutex_);
        now = clock_.now();
        const Instant floor = now.time_since_epoch() < kIdleCredit ? now : now - kIdleCredit;
        deadline = saturating_add(std::max(next_, floor), wait);
        next_ = deadline;
        if (share != nullptr) {
            LimitShare& s = *share;
            if (now - s.window_start_ >= kShareWindow) {
                s.rate_ = static_cast<double>(s.window_bytes_) / seconds(now - s.window_start_);
                s.window_start_ = now;
                s.window_bytes_ = 0;
            }
            s.window_bytes_ = saturating_add(s.window_bytes_, n);
            s.last_use_ = now;
            // Alone, a share takes the limiter's slots. Beside others it is paced by its own
            // slots at its fair rate, and the slots others reserved ahead (many connections,
            // large reads) do not hold it up.
            if (auto fair = fair_rate(s, now, limit)) {
                deadline =
                    saturating_add(std::max(s.next_, floor), saturating_duration(static_cast<double>(n) / *fair));
            }
            s.next_ = deadline;
            if (deadline > now) {
                s.last_wait_ = now;
                s.waited_ = true;
            }
        }
    }
    if (deadline <= now) return std::nullopt;
    return deadline;
}

std::optional<double> Limiter::fair_rate(const LimitShare& share, Instant now, std::uint64_t limit) const {
    std::size_t active = 0, taking = 0;
    double left = static_cast<double>(limit);
    for (const LimitShare* t : shares_) {
        if (t != &share && now - t->last_use_ > kActiveWithin) continue;
        ++active;
        if (t == &share || (t->waited_ && now - t->last_wait_ <= kWaitedWithin)) {
            ++taking;
        } else {
            left -= t->rate_;
        }
    }
    if (active < 2) return std::nullopt;
    const double even = static_cast<double>(limit) / static_cast<double>(active);
    return std::max(even, left / static_cast<double>(taking));
}

LimitShare::LimitShare(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {
    std::lock_guard lock(limiter_->mutex_);
    const Instant now = limiter_->clock_.now();
    next_ = window_start_ = now;
    last_use_ = now - kActiveWithin - kActiveWithin;
    limiter_->shares_.push_back(this);
}

LimitShare::~LimitShare() {
    std::lock_guard lock(limiter_->mutex_);
    auto& shares = limiter_->shares_;
    shares.erase(std::find(shares.begin(), shares.end(), this));
}

boost::asio::awaitable<void> Limiter::acquire(std::uint64_t n) {
    if (auto deadline = reserve(n)) co_await clock_.sleep_until(*deadline);
}

}  // namespace wendaro
