// A steady clock that runs a whole number of times faster than real time, for whole downloads
// whose rules wait many seconds (cool-downs, hold times): the download sees its ticks, tuners,
// back-offs and meters in the same order, each wait shortened by the factor, while sockets,
// servers and I/O time-outs keep real time. Rates read through it are bytes per clock second,
// so they come out `factor` times smaller than real ones.
//
// Threads: read and slept on from any thread; sleeps run on the caller's executor.
#pragma once

#include "platform/async/clock.hpp"

namespace wendaro::test {

class FastClock final : public Clock {
public:
    // `factor` below 1 counts as 1.
    explicit FastClock(unsigned factor);

    Instant now() const override;
    boost::asio::awaitable<void> sleep_until(Instant deadline) const override;

    unsigned factor() const { return factor_; }

private:
    Instant origin_;  // both clocks read the same here
    unsigned factor_;
};

}  // namespace wendaro::test
