#include "engine/sched.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

ConnSlot make_slot(double rate, std::uint64_t cursor, std::uint64_t end, bool active = true) {
    ConnSlot s;
    s.rate = rate;
    s.cursor = std::make_shared<std::atomic<std::uint64_t>>(cursor);
    s.end = std::make_shared<std::atomic<std::uint64_t>>(end);
    s.active = active;
    return s;
}

Scheduler with_pending(std::initializer_list<ByteRange> rs, bool fair_share = true) {
    Scheduler s;
    s.pending.ranges.assign(rs);
    s.fair_share = fair_share;
    return s;
}

ByteRange range_of(const Assignment& a) { return {a.start, a.end->load()}; }

TEST(Scheduler, AssignCutsChunksFromPending) {
    struct Case {
        bool fair_share;
        std::uint64_t pending_end;
        ByteRange want;
    } cases[] = {
        {true, 100 * MiB, {96 * MiB, 100 * MiB}}, {false, 100 * MiB, {0, 4 * MiB}},
        {false, 5 * MiB, {0, 4 * MiB}},          // leaves 1 MiB, not below min_chunk
        {false, 9 * MiB / 2, {0, 9 * MiB / 2}},  // would leave 0.5 MiB: all of it
        {true, 9 * MiB / 2, {0, 9 * MiB / 2}},
    };
    for (const auto& c : cases) {
        Scheduler s = with_pending({{0, c.pending_end}}, c.fair_share);
        auto a = s.assign(0.0);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->id, 1u);
        EXPECT_EQ(range_of(*a), c.want) << c.fair_share << " " << c.pending_end;
        EXPECT_EQ(a->cursor->load(), c.want.start);
        EXPECT_EQ(s.pending.total() + c.want.size(), c.pending_end);
        EXPECT_FALSE(s.slots.at(1).active) << "rate unknown";
    }
}

// Twenty-four connections started at once on three networks share a 32 MiB file: the first
// eight (one network) no longer take every byte in chunks of 4 MiB before the others ask.
TEST(Scheduler, ConnectionsStartedTogetherShareThePendingBytes) {
    Scheduler s = with_pending({{0, 32 * MiB}});
    s.newcomers = 24;
    std::uint64_t least = UINT64_MAX, most = 0;
    for (int i = 0; i < 24; ++i) {
        auto a = s.assign(0.0);
        ASSERT_TRUE(a) << "connection " << i;
        least = std::min(least, range_of(*a).size());
        most = std::max(most, range_of(*a).size());
    }
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(s.newcomers, 0u);
    EXPECT_GE(least, 1 * MiB);
    EXPECT_LE(most, 2 * MiB);
    // Once they have all asked, a connection of unknown rate takes the usual chunk again.
    s.pending.ranges = {{0, 32 * MiB}};
    EXPECT_EQ(s.chunk_size(0.0, false), 4 * MiB);
}

// Forty-eight connections (sixteen on each of three networks) started together on a 32 MiB
// file all get a piece, below the usual smallest chunk: the network planned last is not left
// to wait for a later plan.
TEST(Scheduler, EveryConnectionStartedTogetherGetsAPieceOfASmallFile) {
    Scheduler s = with_pending({{0, 32 * MiB}});
    s.newcomers = 48;
    for (int i = 0; i < 48; ++i) {
        auto a = s.assign(0.0);
        ASSERT_TRUE(a) << "connection " << i;
        EXPECT_GE(range_of(*a).size(), s.newcomer_floor()) << "connection " << i;
    }
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(s.newcomer_floor(), 256 * KiB);
}

TEST(Scheduler, ChunkSizes) {
    Scheduler plain = with_pending({{0, 1 * GiB}}, false);
    EXPECT_EQ(plain.chunk_size(1.0 * MiB, false), 8 * MiB);
    EXPECT_EQ(plain.chunk_size(1.0 * KiB, false), 1 * MiB);
    EXPECT_EQ(plain.chunk_size(500.0 * MiB, false), 1 * GiB);
    EXPECT_EQ(plain.chunk_size(0.0, false), 4 * MiB);
    EXPECT_EQ(plain.chunk_size(std::nan(""), false), 1 * MiB);
    EXPECT_EQ(plain.chunk_size(1e300, false), 1 * GiB);

    Scheduler fair = with_pending({{0, 1 * GiB}});
    fair.slots.emplace(1, make_slot(1.0 * MiB, 0, 0));
    fair.slots.emplace(2, make_slot(1.0 * MiB, 0, 0));
    EXPECT_EQ(fair.chunk_size(1.0 * MiB, false), 30 * MiB) << "share 1/3 GiB, capped at 30 s";
    fair.pending.ranges = {{0, 24 * MiB}};
    EXPECT_EQ(fair.chunk_size(1.0 * MiB, false), 8 * MiB) << "share 8 MiB";
    EXPECT_EQ(fair.chunk_size(1.0 * MiB, true), 12 * MiB) << "counted: share of two";

    Scheduler tiny;
    tiny.min_chunk = 10 * MiB;
    tiny.max_chunk = 2 * MiB;
    EXPECT_EQ(tiny.chunk_size(1.0 * MiB, false), 10 * MiB) << "min_chunk wins over max_chunk";
}

TEST(Scheduler, ExtendAndRelease) {
    Scheduler s = with_pending({{10 * MiB, 12 * MiB}});
    s.slots.emplace(1, make_slot(0.0, 6 * MiB, 10 * MiB, false));
    s.next_id = 2;
    EXPECT_TRUE(s.extend(1));
    EXPECT_EQ(s.slots.at(1).end->load(), 12 * MiB);
    EXPECT_TRUE(s.pending.empty());
    EXPECT_FALSE(s.extend(1)) << "nothing pending";
    EXPECT_FALSE(s.extend(99)) << "unknown id";

    s.pending.ranges = {{13 * MiB, 20 * MiB}};
    EXPECT_FALSE(s.extend(1)) << "pending does not start at the end";
    s.pending.ranges = {{12 * MiB, 30 * MiB}};
    EXPECT_TRUE(s.extend(1));
    EXPECT_EQ(s.slots.at(1).end->load(), 16 * MiB) << "a 4 MiB chunk";
    EXPECT_EQ(s.pending, (RangeSet{{{16 * MiB, 30 * MiB}}}));

    Scheduler r = with_pending({{0, 3 * MiB}, {4 * MiB, 5 * MiB}});
    auto slot = make_slot(0.0, 3 * MiB, 4 * MiB);
    auto worker_cursor = slot.cursor;
    r.slots.emplace(7, std::move(slot));
    r.release(7);
    r.release(7);
    EXPECT_EQ(r.pending, (RangeSet{{{0, 5 * MiB}}}));
    EXPECT_TRUE(r.slots.empty());
    EXPECT_EQ(worker_cursor->load(), 3 * MiB) << "the worker's cells stay valid";

    Scheduler done = with_pending({});
    done.slots.emplace(1, make_slot(0.0, 9, 5));
    done.release(1);
    EXPECT_TRUE(done.pending.empty()) << "a cursor past its end gives nothing back";
}

TEST(Scheduler, StealingSplitsTheSlowest) {
    {  // a newcomer of unknown rate takes a third
        Scheduler s = with_pending({});
        s.slots.emplace(1, make_slot(1.0 * MiB, 0, 100 * MiB));
        s.next_id = 2;
        EXPECT_EQ(s.stealable_count(), 1u);
        auto a = s.assign(0.0);
        ASSERT_TRUE(a);
        const std::uint64_t keep = static_cast<std::uint64_t>(2.0 / 3.0 * 100 * MiB);
        EXPECT_EQ(s.slots.at(1).end->load(), keep);
        EXPECT_EQ(range_of(*a), (ByteRange{keep, 100 * MiB}));
        EXPECT_EQ(s.steals, 1u);
        EXPECT_EQ(a->id, 2u);
    }
    {  // half with even_split; by rates when both are known
        Scheduler s = with_pending({});
        s.even_split = true;
        s.slots.emplace(1, make_slot(1.0 * MiB, 0, 100 * MiB));
        EXPECT_EQ(s.assign(0.0)->start, 50 * MiB);
        Scheduler r = with_pending({});
        r.slots.emplace(1, make_slot(1.0 * MiB, 0, 100 * MiB));
        EXPECT_EQ(r.assign(3.0 * MiB)->start, 25 * MiB);
    }
    {  // a donor without a rate keeps only the minimum piece
        Scheduler s = with_pending({});
        s.slots.emplace(1, make_slot(0.0, 0, 1 * MiB));
        EXPECT_DOUBLE_EQ(s.slots.at(1).time_to_finish(), 1048576.0);
        auto a = s.assign(0.0);
        ASSERT_TRUE(a);
        EXPECT_EQ(s.slots.at(1).end->load(), 8 * KiB);
        EXPECT_EQ(range_of(*a), (ByteRange{8 * KiB, 1 * MiB}));
    }
    {  // equal times: the higher id gives
        Scheduler s = with_pending({});
        s.slots.emplace(3, make_slot(1.0 * MiB, 0, 50 * MiB));
        s.slots.emplace(5, make_slot(1.0 * MiB, 100 * MiB, 150 * MiB));
        s.next_id = 6;
        auto a = s.assign(1.0 * MiB);
        ASSERT_TRUE(a);
        EXPECT_EQ(s.slots.at(3).end->load(), 50 * MiB);
        EXPECT_EQ(s.slots.at(5).end->load(), 125 * MiB);
    }
    {  // too little left: a fast slot under 2 x min_split with t under 5 s never qualifies
        Scheduler s = with_pending({});
        s.slots.emplace(1, make_slot(1.0 * MiB, 0, 200 * KiB));   // t 0.2 s
        s.slots.emplace(2, make_slot(1.0 * MiB, 0, 250 * KiB));   // t 0.24 s
        s.slots.emplace(3, make_slot(10.0 * KiB, 0, 200 * KiB));  // t 20 s: piece 8 KiB
        EXPECT_EQ(s.stealable_count(), 1u);
        s.slots.erase(3);
        EXPECT_EQ(s.stealable_count(), 0u);
        s.slots.emplace(4, make_slot(100.0 * KiB, 1, 50 * KiB));  // t 0.5 s, piece 25 KiB
        EXPECT_FALSE(s.assign(1.0 * MiB)) << "one byte short of two pieces";
        EXPECT_EQ(s.steals, 0u);
        EXPECT_EQ(s.next_id, 1u) << "nothing changed";
    }
    {  // the threshold: with a known rate the unit, otherwise five units; latency raises both
        Scheduler s = with_pending({});
        s.slots.emplace(1, make_slot(1.0 * MiB, 0, 1 * MiB));  // t 1 s
        EXPECT_EQ(s.stealable_count(), 0u) << "1 s < 5 x 0.4 s";
        s.latency = 0.5;
        EXPECT_FALSE(s.assign(10.0 * MiB)) << "1 s < 6 x 0.5 s";
        s.latency = std::nan("");
        EXPECT_TRUE(s.assign(10.0 * MiB)) << "not a number is ignored: 1 s >= 0.4 s";
    }
}

// A slow connection near its end is split once it is the threshold time from its end, even
// when fewer than 2 x min_split bytes are left: each side then keeps at least the bytes the
// donor fetches in a quarter second (what may already be on its way to it), or in half the
// threshold when that is longer, and at least 8 KiB. Fast connections keep min_split.
TEST(Scheduler, SlowSlotsSplitByTimeNearTheirEnd) {
    struct Case {
        double donor_rate;
        std::uint64_t remaining;
        double newcomer_rate;  // 0: unknown, threshold 2 s; otherwise 0.4 s
        std::uint64_t keep;    // what the donor keeps; 0 for no steal
        double lead = 0.0;     // seconds to the newcomer's first byte
    } cases[] = {
        {100.0 * KiB, 200 * KiB, 900.0 * KiB, 25600},  // t 2 s: 10 % raised to a quarter second
        {100.0 * KiB, 50 * KiB, 900.0 * KiB, 25600},   // t 0.5 s: two pieces
        {100.0 * KiB, 48 * KiB, 900.0 * KiB, 0},       // t 0.47 s: under two pieces
        {100.0 * KiB, 30 * KiB, 900.0 * KiB, 0},       // t 0.3 s: under the threshold
        {100.0 * KiB, 200 * KiB, 0.0, 100 * KiB},      // unknown newcomer: t 2 s, piece 100 KiB
        {100.0 * KiB, 190 * KiB, 0.0, 0},              // t 1.9 s: under 2 s
        {10.0 * KiB, 15 * KiB, 900.0 * KiB, 0},        // t 1.5 s but under two 8 KiB pieces
        {10.0 * KiB, 16 * KiB, 900.0 * KiB, 8 * KiB},  // two 8 KiB pieces
        {1.0 * MiB, 600 * KiB, 1.0 * MiB, 300 * KiB},  // fast: half, above min_split
        {1.0 * MiB, 450 * KiB, 3.0 * MiB, 128 * KiB},  // fast: keeps min_split, not a quarter
        // The donor also keeps what it fetches while the newcomer's first byte is on its way,
        // and is left alone when it would finish first.
        {100.0 * KiB, 1 * MiB, 100.0 * KiB, 512 * KiB + 25600, 0.5},  // half, and half the lead's
        {100.0 * KiB, 1 * MiB, 0.0, 767317, 2.0},                     // 2/3, and a third of the lead's
        {100.0 * KiB, 100 * KiB, 900.0 * KiB, 56320, 0.5},            // 10 %, and 0.9 of the lead's
        {100.0 * KiB, 100 * KiB, 900.0 * KiB, 0, 0.95},               // the donor ends first
        // With a known lead the last bytes split too, down to 8 KiB a side, while the donor
        // has a tenth of a second left beyond the lead.
        {100.0 * KiB, 25 * KiB, 300.0 * KiB, 8704, 0.03},  // a quarter, and 3/4 of the lead's
        {100.0 * KiB, 12 * KiB, 900.0 * KiB, 0, 0.03},     // t 0.12 s
    };
    for (const auto& c : cases) {
        Scheduler s = with_pending({});
        s.slots.emplace(1, make_slot(c.donor_rate, 0, c.remaining));
        auto a = s.assign(c.newcomer_rate, c.lead);
        SCOPED_TRACE(testing::Message() << c.donor_rate << " B/s, " << c.remaining << " B, newcomer " << c.newcomer_rate
                                        << ", lead " << c.lead);
        if (c.keep == 0) {
            EXPECT_FALSE(a);
            EXPECT_EQ(s.slots.at(1).end->load(), c.remaining);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(s.slots.at(1).end->load(), c.keep);
        EXPECT_EQ(range_of(*a), (ByteRange{c.keep, c.remaining}));
    }
}

// At the end, a newcomer with a long lead takes only what it fetches before all the running
// connections together would have fetched every byte left: none when they are done before its
// first byte, a smaller tail than its rate share otherwise. A near newcomer splits as before.
TEST(Scheduler, ANewcomerTakesNoMoreThanItFetchesBeforeTheOthersAreDone) {
    auto table = [] {
        Scheduler s = with_pending({});
        // The donor (slowest to finish: 1 s) and ten fast connections that end in 0.1 s.
        s.slots.emplace(1, make_slot(100.0 * KiB, 0, 100 * KiB));
        for (std::uint64_t id = 2; id < 12; ++id) s.slots.emplace(id, make_slot(1.0 * MiB, 0, 100 * KiB));
        return s;
    };
    {
        Scheduler s = table();  // all done in about 0.1 s
        // Its rate share alone would give it 30 KiB.
        EXPECT_FALSE(s.assign(100.0 * KiB, 0.4)) << "a first byte after everything is fetched";
        EXPECT_EQ(s.slots.at(1).end->load(), 100 * KiB);
    }
    {
        Scheduler s = table();
        auto a = s.assign(200.0 * KiB, 0.03);  // its rate share would be about 65 KiB
        ASSERT_TRUE(a);
        const std::uint64_t taken = range_of(*a).size();
        const double all_done = (100.0 + 1000.0) * KiB / (100.0 * KiB + 10.0 * MiB);
        EXPECT_LE(static_cast<double>(taken), (all_done - 0.03) * 200.0 * KiB + 1);
        EXPECT_GE(taken, 8 * KiB);
        EXPECT_EQ(s.slots.at(1).end->load() + taken, 100 * KiB);
    }
}

// Splits count from the bytes the donor has received, which may be ahead of its cursor.
TEST(Scheduler, SplitsCountFromTheDonorsReceivedBytes) {
    Scheduler s = with_pending({{0, 2 * MiB}});
    auto first = s.assign(1.0 * MiB);
    ASSERT_TRUE(first);
    ASSERT_EQ(range_of(*first), (ByteRange{0, 2 * MiB}));
    first->received->store(1 * MiB);  // handed nothing to the disk writer yet
    EXPECT_DOUBLE_EQ(s.slots.at(first->id).time_to_finish(), 1.0);
    auto second = s.assign(1.0 * MiB);
    ASSERT_TRUE(second);
    EXPECT_EQ(range_of(*second), (ByteRange{1536 * KiB, 2 * MiB}));
    s.release(first->id);
    EXPECT_EQ(s.pending.total(), 1536 * KiB) << "what was not handed on goes back";
}

// A connection that takes nothing for about two seconds gives every byte it has not handed to
// the disk writer to the next one that asks, however little is left and whatever rate it had;
// not while a speed limit makes connections wait their turn.
TEST(Scheduler, AStalledSlotGivesAllItHasNotHandedOn) {
    for (const bool limited : {false, true}) {
        Scheduler s = with_pending({{0, 13 * KiB}});
        auto stalled = s.assign(4.0 * MiB);
        ASSERT_TRUE(stalled);
        stalled->received->store(5 * KiB);  // taken, not yet handed on
        s.steal_stalled = !limited;
        s.age_slots(250ms);  // sees it move
        for (int tick = 0; tick < 8; ++tick) {
            EXPECT_FALSE(s.any_stalled()) << "tick " << tick;
            s.age_slots(250ms);
        }
        EXPECT_EQ(s.any_stalled(), !limited);
        auto taken = s.assign(1.0 * MiB, 0.05);
        if (limited) {
            EXPECT_FALSE(taken) << "too little left to split a connection that has a rate";
            continue;
        }
        ASSERT_TRUE(taken);
        EXPECT_EQ(range_of(*taken), (ByteRange{0, 13 * KiB}));
        EXPECT_FALSE(s.any_stalled());
        EXPECT_FALSE(s.all_handed()) << "the newcomer has its bytes to fetch";
        taken->cursor->store(13 * KiB);
        EXPECT_TRUE(s.all_handed()) << "the stalled connection's slot holds nothing any more";
    }
}

TEST(Scheduler, GiveBackReturnsTheRestFromTheConnectionsPosition) {
    Scheduler s = with_pending({{0, 4 * MiB}});
    auto a = s.assign(1.0 * MiB);
    ASSERT_TRUE(a);
    a->received->store(1 * MiB);
    s.give_back(a->id, 512 * KiB);
    EXPECT_EQ(a->end->load(), 1 * MiB) << "never below what it has taken";
    EXPECT_EQ(s.pending, (RangeSet{{{1 * MiB, 4 * MiB}}}));
    s.give_back(a->id, 2 * MiB);
    EXPECT_EQ(s.pending.total(), 3 * MiB) << "past its end: nothing";
    s.give_back(99, 0);
}

TEST(Scheduler, FreshSlotWithoutRateWaitsForItsAge) {
    Scheduler s = with_pending({{0, 64 * MiB}});
    auto a = s.assign(0.0);
    ASSERT_TRUE(a);
    s.pending.ranges.clear();
    EXPECT_EQ(s.stealable_count(), 0u);
    EXPECT_FALSE(s.assign(0.0)) << "not a donor before it ages";
    s.pending.ranges = {{0, 60 * MiB}};
    EXPECT_EQ(s.chunk_size(1.0 * MiB, false), 30 * MiB) << "not counted: the newcomer's share is all";
    s.pending.ranges.clear();
    for (int tick = 1; tick < 8; ++tick) s.age_slots(250ms);
    EXPECT_FALSE(s.slots.at(a->id).active);
    s.age_slots(250ms);
    EXPECT_TRUE(s.slots.at(a->id).active);
    EXPECT_EQ(s.slots.at(a->id).rate, 0.0);
    EXPECT_EQ(s.stealable_count(), 1u);
    for (int tick = 0; tick < 300; ++tick) s.age_slots(250ms);
    EXPECT_EQ(s.slots.at(a->id).age, 255);

    struct Case {
        Duration tick;
        unsigned threshold;
    } cases[] = {{250ms, 8}, {1ms, 200}, {0ms, 200}, {-5ms, 200}, {1500ms, 2}, {10s, 2}, {100ms, 20}};
    for (const auto& c : cases) EXPECT_EQ(ageing_threshold(c.tick), c.threshold) << c.tick.count();
}

TEST(Scheduler, ExtremeSettingsSaturate) {
    // One connection takes everything (a server that cannot resume).
    Scheduler single = with_pending({{0, 5 * GiB}});
    single.max_chunk = single.default_chunk = ~std::uint64_t{0};
    single.min_split = (std::uint64_t{1} << 63) - 1;
    auto a = single.assign(0.0);
    ASSERT_TRUE(a);
    EXPECT_EQ(range_of(*a), (ByteRange{0, 5 * GiB}));
    Scheduler front = with_pending({{7, ~std::uint64_t{0}}}, false);
    front.max_chunk = front.default_chunk = ~std::uint64_t{0};
    EXPECT_EQ(range_of(*front.assign(0.0)), (ByteRange{7, ~std::uint64_t{0}}));
    EXPECT_FALSE(front.extend(1));
}

// Eight connections of different rates fetch 1 GiB in ticks of 0.25 s. Every step checks that
// fetched, pending and assigned bytes cover the file exactly once, that a steal splits the
// slot that would finish last, and that no assignment is smaller than the rules allow.
TEST(Scheduler, EightConnectionsFetchAGibibyte) {
    constexpr std::uint64_t kSize = 1 * GiB;
    const double rates[8] = {1.0 * MiB, 2.5 * MiB, 4.0 * MiB, 8.0 * MiB, 16.0 * MiB, 3.0 * MiB, 0.5 * MiB, 64.0 * KiB};
    double rate_sum = 0;
    for (double r : rates) rate_sum += r;
    const double dt = 0.25;

    Scheduler s = with_pending({{0, kSize}});
    struct Conn {
        std::optional<Assignment> work;
        double measured = 0.0;  // known after the first chunk
        double carry = 0.0;     // fraction of a byte
    } conns[8];
    RangeSet fetched;
    std::uint64_t steals_seen = 0, assignments = 0;
    int step = 0;

    auto check_cover = [&] {
        RangeSet all = fetched;
        std::uint64_t sum = fetched.total() + s.pending.total();
        for (const auto& r : s.pending.ranges) all.insert(r.start, r.end);
        for (const auto& [id, slot] : s.slots) {
            const std::uint64_t c = slot.cursor->load(), e = slot.end->load();
            if (c < e) {
                all.insert(c, e);
                sum += e - c;
            }
        }
        ASSERT_EQ(sum, kSize) << "overlap or loss at step " << step;
        ASSERT_EQ(all, (RangeSet{{{0, kSize}}})) << "step " << step;
    };

    for (; step < 40'000 && fetched.total() < kSize; ++step) {
        for (int i = 0; i < 8; ++i) {
            Conn& c = conns[i];
            if (!c.work) {
                // The slot that would finish last, among those a split could serve.
                double slowest_t = -1.0;
                for (const auto& [id, slot] : s.slots) {
                    if (slot.active && slot.remaining() >= 2 * s.min_split && slot.time_to_finish() > slowest_t) {
                        slowest_t = slot.time_to_finish();
                    }
                }
                std::map<std::uint64_t, std::pair<std::uint64_t, double>> before;  // end, time to finish
                for (const auto& [id, slot] : s.slots) before[id] = {slot.end->load(), slot.time_to_finish()};
                const std::uint64_t steals_before = s.steals;
                c.work = s.assign(c.measured);
                if (!c.work) continue;
                ++assignments;
                const std::uint64_t size = c.work->end->load() - c.work->start;
                if (s.steals != steals_before) {
                    std::uint64_t donor = 0;
                    for (const auto& [id, b] : before)
                        if (s.slots.at(id).end->load() != b.first) donor = id;
                    ASSERT_NE(donor, 0u);
                    ASSERT_EQ(s.slots.at(donor).end->load(), c.work->start);
                    ASSERT_GE(before[donor].second, slowest_t) << "step " << step;
                    ASSERT_GE(size, 8 * KiB);
                } else {
                    ASSERT_TRUE(size >= s.min_chunk || s.pending.empty()) << size;
                }
            }
            // Fetch one tick's worth.
            auto& w = *c.work;
            const double want = rates[i] * dt + c.carry;
            const auto bytes = static_cast<std::uint64_t>(want);
            c.carry = want - static_cast<double>(bytes);
            const std::uint64_t cur = w.cursor->load(), end = w.end->load();
            const std::uint64_t got = std::min(bytes, end > cur ? end - cur : 0);
            fetched.insert(cur, cur + got);
            w.cursor->store(cur + got);
            if (cur + got >= end && !s.extend(w.id)) {
                s.release(w.id);
                c.work.reset();
                c.measured = rates[i];
            }
        }
        s.age_slots(250ms);
        check_cover();
        if (HasFatalFailure()) return;
        steals_seen = s.steals;
    }
    EXPECT_EQ(fetched.total(), kSize);
    const double ideal_secs = static_cast<double>(kSize) / rate_sum;
    const double secs = step * dt;
    EXPECT_LT(secs, ideal_secs * 1.1) << "the slow connections did not hold up the end";
    EXPECT_GT(steals_seen, 0u);
    EXPECT_LT(assignments, 400u);
    std::printf("fetched in %.2f s (ideal %.2f s), %llu assignments, %llu steals\n", secs, ideal_secs,
                static_cast<unsigned long long>(assignments), static_cast<unsigned long long>(steals_seen));
}

}  // namespace
}  // namespace wendaro
