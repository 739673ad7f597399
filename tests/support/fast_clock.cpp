#include "tests/support/fast_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace wendaro::test {

FastClock::FastClock(unsigned factor) : origin_(std::chrono::steady_clock::now()), factor_(std::max(1u, factor)) {}

Instant FastClock::now() const { return origin_ + (std::chrono::steady_clock::now() - origin_) * factor_; }

boost::asio::awaitable<void> FastClock::sleep_until(Instant deadline) const {
    if (deadline <= now()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Rounded up, so that now() has reached the deadline when the timer fires; no overflow for
    // a deadline at the end of time.
    const Duration ahead = deadline - origin_;
    const Duration real = ahead / factor_ + (ahead % factor_ != Duration::zero() ? Duration(1) : Duration::zero());
    timer.expires_at(origin_ + real);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace wendaro::test
