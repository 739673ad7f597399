/*
 * Tests RangeSet, a sorted list of half-open byte ranges, through table-driven insert and remove
 * cases, gaps and coverage_map checks, and a long random run against a bitset model. Sets are
 * built directly with set_of, and expect_invariants checks the shape every result must keep. The
 * random test runs 100,000 steps. After each step it checks that the ranges hold exactly the
 * model's bits and that total() equals the model's bit count. Every 1000 steps it also checks that
 * gaps(size) is the exact complement of the model below size, and that a one-byte-per-cell
 * coverage_map matches the model bit by bit.
 */
#include "engine/ranges.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace wendaro {
namespace {

// The largest 64-bit value, used so that range ends and cell arithmetic are tried at the very top
// of the value range.
constexpr std::uint64_t kEnd = ~std::uint64_t{0};  // 2^64 - 1

// Assigns the ranges as given, without going through insert, so every literal in these tests must
// already be sorted, non-empty and non-touching.
RangeSet set_of(std::initializer_list<ByteRange> rs) {
    RangeSet s;
    s.ranges.assign(rs);
    return s;
}

// Renders each range as "[start,end)" back to back, or "{}" when there are none, for use in
// failure messages.
std::string show(const RangeSet& s) {
    std::string out;
    for (const auto& r : s.ranges) out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    return out.empty() ? "{}" : out;
}

// Each range must be non-empty, and each must start strictly after the previous one ends, so
// touching neighbours such as [0,10) and [10,20) count as a failure unless they were merged into
// one.
void expect_invariants(const RangeSet& s) {
    for (std::size_t i = 0; i < s.ranges.size(); ++i) {
        ASSERT_LT(s.ranges[i].start, s.ranges[i].end) << show(s);
        if (i > 0) {
            ASSERT_LT(s.ranges[i - 1].end, s.ranges[i].start) << show(s);
        }
    }
}

// Each row gives a starting set, an operation, its bounds and the required result. Empty or
// reversed bounds such as (5,5), (10,5) and (7,3) must leave the set as it was. An insert that
// only touches a range at 10 merges with it. A remove that only touches [0,10) at 10 changes
// nothing.
TEST(RangeSet, InsertAndRemoveCases) {
    struct Case {
        RangeSet before;
        bool insert;
        std::uint64_t start, end;
        RangeSet after;
    } cases[] = {
        {set_of({{0, 10}}), true, 5, 5, set_of({{0, 10}})},
        {set_of({{0, 10}}), true, 10, 5, set_of({{0, 10}})},
        {set_of({}), true, 3, 4, set_of({{3, 4}})},
        {set_of({{0, 10}}), true, 10, 20, set_of({{0, 20}})},
        {set_of({{0, 10}, {20, 30}}), true, 10, 20, set_of({{0, 30}})},
        {set_of({{0, 5}, {10, 15}, {20, 25}}), true, 3, 22, set_of({{0, 25}})},
        {set_of({{0, 5}, {10, 15}, {20, 25}}), true, 16, 18, set_of({{0, 5}, {10, 15}, {16, 18}, {20, 25}})},
        {set_of({{10, 15}}), true, 0, 5, set_of({{0, 5}, {10, 15}})},
        {set_of({{10, 15}}), true, kEnd - 1, kEnd, set_of({{10, 15}, {kEnd - 1, kEnd}})},
        {set_of({{0, 100}}), false, 40, 60, set_of({{0, 40}, {60, 100}})},
        {set_of({{0, 10}}), false, 10, 20, set_of({{0, 10}})},
        {set_of({{0, 10}, {20, 30}}), false, 0, 30, set_of({})},
        {set_of({{0, 10}, {20, 30}}), false, 5, 25, set_of({{0, 5}, {25, 30}})},
        {set_of({{0, 10}, {20, 30}, {40, 50}}), false, 20, 30, set_of({{0, 10}, {40, 50}})},
        {set_of({{0, 10}}), false, 7, 3, set_of({{0, 10}})},
        {set_of({{1, 2}, {5, kEnd}}), false, 0, kEnd, set_of({})},
        {set_of({{0, 50}, {80, 120}}), false, 100, kEnd, set_of({{0, 50}, {80, 100}})},
    };
    // c.before is copied, so each row starts from its own set and the table itself is never
    // changed.
    for (auto& c : cases) {
        RangeSet s = c.before;
        if (c.insert) s.insert(c.start, c.end);
        else s.remove(c.start, c.end);
        EXPECT_EQ(s, c.after) << show(c.before) << (c.insert ? " insert " : " remove ") << c.start << "," << c.end
                              << " gave " << show(s);
    }
}

// gaps(size) must return the parts of [0,size) not covered, ignoring coverage past size. For
// {[0,50),[60,200)} with size 100 that is only [50,60), and size 0 gives no gaps at all.
TEST(RangeSet, Gaps) {
    EXPECT_EQ(set_of({}).gaps(100), set_of({{0, 100}}));
    EXPECT_EQ(set_of({{0, 10}}).gaps(0), set_of({}));
    EXPECT_EQ(set_of({{0, 50}, {60, 200}}).gaps(100), set_of({{50, 60}}));
    EXPECT_EQ(set_of({{150, 200}}).gaps(100), set_of({{0, 100}}));
    EXPECT_EQ(set_of({{10, 20}, {30, 40}}).gaps(50), set_of({{0, 10}, {20, 30}, {40, 50}}));
    EXPECT_EQ(set_of({{0, 100}}).gaps(100), set_of({}));
}

// coverage_map(size, cells) must give one byte per cell, from 0 for an uncovered cell to 255 for a
// fully covered one. Zero cells gives an empty vector, and size 0 gives all-zero cells.
TEST(RangeSet, CoverageMap) {
    EXPECT_TRUE(set_of({{0, 10}}).coverage_map(1000, 0).empty());
    EXPECT_EQ(set_of({{0, 10}}).coverage_map(0, 256), std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(set_of({{0, 1000}}).coverage_map(1000, 256), std::vector<std::uint8_t>(256, 255));

    auto two = set_of({{0, 2}}).coverage_map(1000, 256);
    // Each cell spans 1000/256 = 3.90625 bytes, so 2 covered bytes give 2/3.90625*255 = 130.56,
    // which rounds to 131.
    EXPECT_EQ(two[0], 131) << "2 of 3.90625 bytes";
    EXPECT_EQ(std::count(two.begin() + 1, two.end(), 0), 255);

    // With fewer bytes than cells, the test requires one cell per byte for the first 10 cells, and
    // every later cell stays 0.
    auto small = set_of({{0, 10}}).coverage_map(10, 256);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(small[k], k < 10 ? 255 : 0) << k;

    // Four cells of 25 bytes, partly covered; bytes past the size count for nothing.
    auto q = set_of({{0, 25}, {38, 50}, {60, 66}, {99, 500}}).coverage_map(100, 4);
    // Cell 1 has [38,50) covered, 12/25*255 = 122.4 giving 122. Cell 2 has 6 bytes, 61.2 giving
    // 61. Cell 3 has only byte 99, 10.2 giving 10.
    EXPECT_EQ(q, (std::vector<std::uint8_t>{255, 122, 61, 10}));
    // A half-covered cell rounds away from zero: 127.5 gives 128.
    EXPECT_EQ(set_of({{0, 1}}).coverage_map(8, 4)[0], 128);

    // A huge file: cell arithmetic stays in range.
    auto huge = set_of({{kEnd - 10, kEnd}}).coverage_map(kEnd, 256);
    // The last cell spans about 2^56 bytes, so 10 covered bytes round to 0.
    EXPECT_EQ(huge[255], 0);
    EXPECT_EQ(set_of({{0, kEnd}}).coverage_map(kEnd, 256), std::vector<std::uint8_t>(256, 255));
}

// Each insert or remove is applied to both the RangeSet and a 1024-bit model, and the two must
// agree after every step.
TEST(RangeSet, MatchesABitsetModelOverRandomInsertsAndRemoves) {
    constexpr std::size_t kSize = 1024;
    std::bitset<kSize> model;
    RangeSet s;
    // A fixed seed makes any failing step reproducible by its step number.
    std::mt19937_64 rng(20261215);
    // The upper bound kSize is included, so a start may equal kSize and give an empty range at the
    // very end.
    std::uniform_int_distribution<std::uint64_t> pos(0, kSize);
    std::uniform_int_distribution<int> len_kind(0, 9);
    for (int step = 0; step < 100'000; ++step) {
        const std::uint64_t a = pos(rng);
        // Mostly short ranges, so the set keeps many pieces; now and then a long one.
        const std::uint64_t len = len_kind(rng) == 0 ? pos(rng) : pos(rng) % 24;
        // Clamping to kSize keeps every range inside the model. a + len is at most 2048, so it
        // cannot overflow.
        const std::uint64_t b = std::min<std::uint64_t>(kSize, a + len);
        // The low bit of a fresh draw picks insert or remove with even odds.
        const bool ins = (rng() & 1) != 0;
        if (ins) {
            s.insert(a, b);
            for (auto i = a; i < b; ++i) model.set(i);
        } else {
            s.remove(a, b);
            for (auto i = a; i < b; ++i) model.reset(i);
        }
        expect_invariants(s);
        std::bitset<kSize> got;
        for (const auto& r : s.ranges) {
            // No operation reaches past kSize, so no stored range may end past it.
            ASSERT_LE(r.end, kSize);
            for (auto i = r.start; i < r.end; ++i) got.set(i);
        }
        ASSERT_EQ(got, model) << "step " << step;
        ASSERT_EQ(s.total(), model.count());
        if (step % 1000 == 0) {
            // A fresh random size from 0 to kSize, so gaps is also tried with sizes that cut
            // through ranges.
            const std::uint64_t size = pos(rng);
            auto g = s.gaps(size);
            expect_invariants(g);
            std::uint64_t covered = 0;
            for (const auto& r : g.ranges) {
                ASSERT_LE(r.end, size);
                for (auto i = r.start; i < r.end; ++i) ASSERT_FALSE(model.test(i));
                covered += r.size();
            }
            std::uint64_t in_model = 0;
            for (std::uint64_t i = 0; i < size; ++i) in_model += model.test(i);
            // Gap bytes are already checked to be absent from the model. Adding the model bytes
            // below size must then give exactly size, which proves the gaps miss nothing.
            ASSERT_EQ(covered + in_model, size);
            // One byte per cell: each cell is 0 or 255 exactly as the model says.
            auto map = s.coverage_map(kSize, kSize);
            for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(map[i], model.test(i) ? 255 : 0);
        }
    }
}

}  // namespace
}  // namespace wendaro
