#include "tests/support/fast_clock.hpp"

#include "tests/support/run_coro.hpp"

#include <gtest/gtest.h>

namespace wendaro::test {
namespace {

using namespace std::chrono_literals;

TEST(FastClock, RunsAheadOfRealTimeAndWakesSleepersOnlyAtTheirDeadline) {
    FastClock clock(8);
    boost::asio::io_context io;
    const Instant start = clock.now();
    const auto real_start = std::chrono::steady_clock::now();
    // Deadlines that are not whole multiples of the factor must not wake a sleeper early.
    for (Duration d : {Duration(400ms), Duration(400ms + Duration(3)), Duration(0)}) {
        const Instant deadline = clock.now() + d;
        run_coro(io, clock.sleep_until(deadline));
        EXPECT_GE(clock.now(), deadline);
    }
    const auto real = std::chrono::steady_clock::now() - real_start;
    EXPECT_GE(clock.now() - start, 800ms);
    EXPECT_GE(real, 100ms);  // 800 ms on the clock is at least 100 ms of real time
}

}  // namespace
}  // namespace wendaro::test
