#include "platform/base/saturate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wendaro {
namespace {

TEST(Saturate, DoubleToU64) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double in;
        std::uint64_t out;
    } cases[] = {
        {0.0, 0},
        {-1.0, 0},
        {-inf, 0},
        {nan, 0},
        {1.9, 1},
        {4096.5, 4096},
        {1e19, 10000000000000000000ull},
        {1e20, u64_max},
        {inf, u64_max},
        {18446744073709551616.0, u64_max},
        {9007199254740992.0, 9007199254740992ull},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.in), c.out) << c.in;
}

TEST(Saturate, IntegersAndDurations) {
    EXPECT_EQ(saturating_add(u64_max - 1, 5), u64_max);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    EXPECT_EQ(saturating_sub(2, 3), 0u);
    EXPECT_EQ(saturating_mul(u64_max / 2, 3), u64_max);
    EXPECT_EQ(saturating_mul(6, 7), 42u);
    using namespace std::chrono_literals;
    EXPECT_EQ(saturating_duration(0.25), 250ms);
    EXPECT_EQ(saturating_duration(-3.0), 0ns);
    EXPECT_EQ(saturating_duration(std::numeric_limits<double>::quiet_NaN()), 0ns);
    EXPECT_EQ(saturating_duration(1e300, 1h), 1h);
    const auto end = std::chrono::steady_clock::time_point::max();
    EXPECT_EQ(saturating_add(end - 1s, std::chrono::steady_clock::duration(2h)), end);
}

}  // namespace
}  // namespace wendaro
