/*
 * Checks that random bytes fill whole buffers and differ between calls, and that random numbers
 * spread across their range, with the unit value in [0, 1).
 */
#include "platform/os/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace wendaro {
namespace {

TEST(Random, FillsEveryByteAndNeverRepeats) {
    // 4096 bytes all left zero would mean the buffer was not written.
    std::array<std::byte, 4096> a{}, b{};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(a, b);
    int zeros = 0;
    for (auto x : a) zeros += x == std::byte{0};
    // At a 1/256 chance per byte, 4096 bytes hold 16 zeros on average, and a limit of 64 leaves
    // ample room.
    EXPECT_LT(zeros, 64);  // expected about 16
    // An empty span is filled successfully.
    EXPECT_TRUE(fill_random(std::span<std::byte>{}));
}

TEST(Random, NumbersAreSpreadAndUnitStaysBelowOne) {
    std::set<std::uint64_t> seen;
    double low = 1, high = 0;
    for (int i = 0; i < 1000; ++i) {
        auto u = random_u64();
        ASSERT_TRUE(u);
        seen.insert(*u);
        auto d = random_unit();
        ASSERT_TRUE(d);
        ASSERT_GE(*d, 0.0);
        ASSERT_LT(*d, 1.0);
        low = std::min(low, *d);
        high = std::max(high, *d);
    }
    // All 1000 64-bit values must be distinct; for uniform output a repeat is extremely unlikely.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_LT(low, 0.05);
    EXPECT_GT(high, 0.95);
}

}  // namespace
}  // namespace wendaro
