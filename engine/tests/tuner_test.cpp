#include "engine/tuner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

// A route whose tuner is fed by hand, with time as an offset from creation.
struct Route {
    Instant t0{std::chrono::hours(10)};
    Tuner tuner = Tuner::start(t0, 32, 8);
    Duration now = 0ms;

    void observe(Duration at, double rate, double window, bool hold = false) {
        now = at;
        tuner.observe(t0 + at, rate, window, tuner.effective_target(), hold);
    }
    // Reaches a reference of 100 at target 16, with the previous observation at `last`.
    void first_step(double last = 100.0) {
        observe(300ms, last, 100.0);
        observe(550ms, last, 100.0);
        ASSERT_EQ(tuner.target, 16u);
    }
};

TEST(Tuner, FirstDecisionWaitsForConnectionsTimeAndALevelWindow) {
    Route r;
    EXPECT_EQ(r.tuner.target, 8u);
    EXPECT_EQ(r.tuner.cap, 32u);
    r.tuner.observe(r.t0 + 2s, 100.0, 100.0, 7, false);
    EXPECT_EQ(r.tuner.last_window, 0.0) << "fewer connections than the target: no decision";
    r.observe(200ms, 100.0, 100.0);
    EXPECT_EQ(r.tuner.last_window, 0.0) << "under 250 ms since creation";
    r.observe(300ms, 90.0, 100.0);   // first window
    r.observe(550ms, 120.0, 120.0);  // more than 1.1 x the last: still rising
    EXPECT_EQ(r.tuner.reference, 0.0);
    EXPECT_EQ(r.tuner.target, 8u);
    r.observe(800ms, 125.0, 130.0);  // within 1.1 x 120
    EXPECT_EQ(r.tuner.reference, 130.0) << "the larger of rate and window";
    EXPECT_EQ(r.tuner.target, 16u);
    EXPECT_EQ(r.tuner.fallback, 8u);
    EXPECT_FALSE(r.tuner.settled);
    EXPECT_EQ(r.tuner.growth_steps, 0u) << "the first step is not a measured gain";

    Tuner zero = Tuner::start(r.t0, 0, 0);
    EXPECT_EQ(zero.cap, 1u);
    EXPECT_EQ(zero.target, 1u);
    EXPECT_EQ(Tuner::start(r.t0, 4, 8).target, 4u);
    Tuner single = Tuner::single_stream(r.t0);
    EXPECT_EQ(single.cap + single.target + single.fallback + single.ceiling, 4u);
}

TEST(Tuner, BigJumpQuadruplesAtOnce) {
    Route r;
    r.first_step();
    r.observe(800ms, 150.0, 150.0);
    EXPECT_EQ(r.tuner.target, 16u) << "under 1.6 x within a second: wait";
    r.observe(1050ms, 170.0, 170.0);
    EXPECT_EQ(r.tuner.target, 32u) << "4 x 16, bounded by the cap";
    EXPECT_TRUE(r.tuner.big_gain);
    EXPECT_TRUE(r.tuner.pays_off());
    EXPECT_EQ(r.tuner.reference, 170.0);
    EXPECT_EQ(r.tuner.fallback, 16u);
    EXPECT_FALSE(r.tuner.settled) << "reaching the cap does not settle";
    r.observe(2100ms, 190.0, 190.0);  // a growth decision that cannot grow
    EXPECT_TRUE(r.tuner.settled);
    EXPECT_EQ(r.tuner.target, 32u);
}

TEST(Tuner, SmallGainsGetThreeMoreLooksThenFallBack) {
    Route r;
    r.first_step(80.0);  // reference 100, previous observation 80
    const double rates[] = {84.0, 87.0, 90.0};
    Duration at = 550ms;
    for (int i = 0; i < 3; ++i) {
        at += 1s;
        r.observe(at, rates[i], rates[i]);
        EXPECT_EQ(r.tuner.tolerance, static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(r.tuner.target, 16u);
    }
    r.observe(at + 1s, 93.0, 93.0);  // still 3 % up, but the tolerance is used up
    EXPECT_EQ(r.tuner.target, 8u);
    EXPECT_TRUE(r.tuner.settled);

    Route g;
    g.first_step();
    g.observe(1600ms, 112.0, 112.0);
    EXPECT_EQ(g.tuner.target, 32u) << "a 12 % gain doubles";
    EXPECT_EQ(g.tuner.growth_steps, 1u);
    EXPECT_FALSE(g.tuner.big_gain);
}

TEST(Tuner, SettledTunerProbesAgainAfterThirtySeconds) {
    Route r;
    r.first_step();
    r.observe(1600ms, 100.0, 100.0);  // no gain: back to 8, settled
    ASSERT_TRUE(r.tuner.settled);
    ASSERT_EQ(r.tuner.target, 8u);
    r.tuner.target = r.tuner.fallback = 16;  // settled at 16
    r.observe(31s, 100.0, 100.0);
    EXPECT_EQ(r.tuner.target, 16u) << "29.4 s after the last step";
    r.observe(31600ms, 100.0, 100.0);
    EXPECT_EQ(r.tuner.target, 32u);
    EXPECT_FALSE(r.tuner.settled);
    EXPECT_EQ(r.tuner.reference, 100.0);
    r.observe(32700ms, 100.0, 100.0);  // did not pay off
    EXPECT_EQ(r.tuner.target, 16u);
    r.tuner.target = 32;
    r.observe(200s, 100.0, 100.0);
    EXPECT_EQ(r.tuner.target, 32u) << "at the cap it never probes again";
    EXPECT_TRUE(r.tuner.settled);
}

TEST(Tuner, BackOffLowersTheCeilingThatThenCreepsBack) {
    const Instant t0{std::chrono::hours(1)};
    Tuner t = Tuner::start(t0, 32, 8);
    t.back_off(t0, 1, false);
    EXPECT_EQ(t.ceiling, 1u);
    t = Tuner::start(t0, 32, 8);
    t.target = 16;
    t.back_off(t0, 10, false);
    EXPECT_EQ(t.ceiling, 9u);
    EXPECT_EQ(t.target, 9u);
    EXPECT_TRUE(t.refused());
    EXPECT_EQ(t.effective_target(), 9u);

    // Hard refusals, each after one recovery: 15 s, 30 s, 60 s, 60 s.
    Tuner h = Tuner::start(t0, 32, 8);
    Instant now = t0;
    const Duration expected[] = {15s, 30s, 60s, 60s};
    for (auto want : expected) {
        h.back_off(now, 8, true);
        EXPECT_EQ(h.cooldown, want);
        now += h.cooldown;
        h.observe(now, 0.0, 0.0, 0, true);
        EXPECT_TRUE(h.raised);
    }

    // Two refusals in a row without a recovery between them stay at the base.
    Tuner b = Tuner::start(t0, 32, 8);
    b.back_off(t0, 8, false);
    b.back_off(t0 + 100ms, 8, false);
    EXPECT_EQ(b.cooldown, 1s);
    b.back_off(t0 + 200ms, 8, true);
    b.back_off(t0 + 300ms, 8, true);
    EXPECT_EQ(b.cooldown, 15s);

    // The ceiling rises by one per cool-down, even on hold; a rise after a rise resets it to 1 s.
    Tuner c = Tuner::start(t0, 32, 8);
    c.back_off(t0, 5, true);
    ASSERT_EQ(c.ceiling, 4u);
    ASSERT_EQ(c.target, 4u);
    c.observe(t0 + 14s, 0.0, 0.0, 4, true);
    EXPECT_EQ(c.ceiling, 4u);
    c.observe(t0 + 15s, 0.0, 0.0, 4, true);
    EXPECT_EQ(c.ceiling, 5u);
    EXPECT_EQ(c.target, 5u) << "a target at the ceiling rises with it";
    EXPECT_EQ(c.cooldown, 15s);
    c.observe(t0 + 30s, 0.0, 0.0, 4, true);
    EXPECT_EQ(c.ceiling, 6u);
    EXPECT_EQ(c.cooldown, 1s);
    c.observe(t0 + 31s, 0.0, 0.0, 4, true);
    EXPECT_EQ(c.ceiling, 7u);
    c.observe(t0 + 30s, 0.0, 0.0, 4, true);
    EXPECT_EQ(c.ceiling, 7u) << "a clock reading earlier counts as no time";
}

TEST(Tuner, HalvingForTheDiskAndInsaneRates) {
    const Instant t0{std::chrono::hours(1)};
    Tuner t = Tuner::start(t0, 32, 5);
    t.halve_for_disk(t0 + 1s);
    EXPECT_EQ(t.target, 2u);
    EXPECT_EQ(t.fallback, 2u);
    EXPECT_TRUE(t.settled);
    EXPECT_EQ(t.disk_halved_at, t0 + 1s);
    Tuner one = Tuner::start(t0, 32, 1);
    one.halve_for_disk(t0);
    EXPECT_EQ(one.target, 1u);

    Tuner n = Tuner::start(t0, 32, 8);
    const double bad[] = {std::nan(""), -5.0, std::numeric_limits<double>::infinity()};
    for (double x : bad) {
        n.observe(t0 + 1s, x, x, 8, false);
        n.observe(t0 + 2s, x, x, 8, false);
    }
    EXPECT_EQ(n.reference, 0.0);
    EXPECT_EQ(n.target, 8u);
}

// A server that paces every connection by whole seconds: an answer may send 2 MiB at once, and
// 2 MiB more at each second of the server's clock, each in 0.4 s. A route's tuner judged over
// whole seconds grows to its cap of 32 within about three seconds and stays there, whatever the
// phase of the server's seconds against the ticks, and even when every tick runs a few
// milliseconds late by a varying amount; judged over 0.2 s windows, a step compared on a gap is
// undone for some phases.
TEST(Tuner, ServerPacingBySecondsKeepsTheGrowthWhenJudgedOverWholeSeconds) {
    constexpr double budget = 2.0 * 1024 * 1024;  // bytes per connection and second
    constexpr double burst = 0.4;                 // seconds the budget takes to arrive
    const Instant t0{std::chrono::hours(10)};
    struct Run {
        std::uint64_t target = 0;         // after 20 s
        std::uint64_t lowest_at_cap = 0;  // the lowest target once the cap was first reached
        double reached_at = -1;           // seconds until the cap was first reached
    };
    // 20 s of ticks of 0.25 s; with `late`, each tick runs 0 to 4 ms after its instant.
    auto run = [&](double phase, Duration window, bool late) {
        Tuner tuner = Tuner::start(t0, 32, 8);
        RateMeter meter(window, t0);
        struct Conn {
            double joined;  // when the connection's answer began: one budget at once
            double first;   // the first server second after that
        };
        std::vector<Conn> joined;
        Run out;
        out.lowest_at_cap = 32;
        double pending_bytes = 0;
        constexpr double dt = 0.005;
        for (int step = 1; step <= 4000; ++step) {
            const double t = step * dt;
            while (joined.size() < tuner.effective_target()) joined.push_back({t, std::ceil(t - phase)});
            const double second = std::floor(t - phase);
            for (const Conn& c : joined) {
                if (t - c.joined < burst) pending_bytes += budget * dt / burst;
                if (t - phase - second < burst && second >= c.first) pending_bytes += budget * dt / burst;
            }
            while (joined.size() > tuner.effective_target()) joined.pop_back();
            if (step % 50 == 0) {
                const double lateness = late ? 0.001 * static_cast<double>((step / 50 * 7) % 5) : 0.0;
                const Instant now =
                    t0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t + lateness));
                meter.bytes += static_cast<std::uint64_t>(pending_bytes);
                pending_bytes = 0;
                observe_route(tuner, meter, now, joined.size(), false);
                if (tuner.target == 32 && out.reached_at < 0) out.reached_at = t;
                if (out.reached_at >= 0) out.lowest_at_cap = std::min(out.lowest_at_cap, tuner.target);
            }
        }
        out.target = tuner.target;
        if (out.reached_at < 0) out.lowest_at_cap = 0;
        return out;
    };
    bool short_windows_undo = false;
    for (double phase : {0.0, 0.1, 0.2, 0.3, 0.45, 0.6, 0.75, 0.9}) {
        for (bool late : {false, true}) {
            Run r = run(phase, tuner_meter_window(250ms), late);
            EXPECT_EQ(r.target, 32u) << "phase " << phase << " late " << late;
            EXPECT_EQ(r.lowest_at_cap, 32u) << "phase " << phase << " late " << late;
            EXPECT_GE(r.reached_at, 0.0) << "phase " << phase << " late " << late;
            EXPECT_LE(r.reached_at, 3.25) << "phase " << phase << " late " << late;
        }
        Run fooled = run(phase, 200ms, false);
        if (fooled.target < 32 || fooled.lowest_at_cap < 32) short_windows_undo = true;
    }
    EXPECT_TRUE(short_windows_undo) << "the pacing should fool 0.2 s windows for some phase";
}

// Over whole windows the first decision is taken on the first window of data: the window
// starts at the last observation before the route's first bytes and is closed a whole window
// later, with its rate as the reference. A route that did not run its target's connections when
// that window closed decides on the next window, on that window's rate.
TEST(Tuner, WholeWindowsTakeTheFirstDecisionOnTheFirstWindowOfData) {
    const Instant t0{std::chrono::hours(10)};
    Tuner tuner = Tuner::start(t0, 32, 8);
    RateMeter meter(tuner_meter_window(250ms), t0);
    // Two ticks without bytes, then 25 bytes a tick: the window runs from tick 2 to tick 6.
    for (int tick = 1; tick <= 6; ++tick) {
        if (tick > 2) meter.bytes += 25;
        observe_route(tuner, meter, t0 + tick * 250ms, 8, false);
        if (tick < 6) {
            EXPECT_EQ(tuner.target, 8u) << "tick " << tick;
        }
    }
    EXPECT_EQ(tuner.target, 16u);
    EXPECT_NEAR(tuner.reference, 100.0, 0.5);

    Tuner late = Tuner::start(t0, 32, 8);
    RateMeter m(tuner_meter_window(250ms), t0);
    for (int tick = 1; tick <= 8; ++tick) {
        m.bytes += tick <= 4 ? 25 : 40;
        observe_route(late, m, t0 + tick * 250ms, tick <= 4 ? 7 : 8, false);
        if (tick < 8) {
            EXPECT_EQ(late.target, 8u) << "tick " << tick;
        }
    }
    EXPECT_EQ(late.target, 16u);
    EXPECT_NEAR(late.reference, 160.0, 0.5);
}

// A settled route whose whole windows stay far below what it carried sheds connections in
// proportion; a dip, a window without bytes, fewer connections than at the reference or a
// route still growing does not.
TEST(Tuner, ASettledRouteWhoseRateFallsShedsInProportion) {
    struct Case {
        const char* what;
        std::vector<double> windows;  // one per second
        std::uint64_t connections;
        std::uint64_t target;  // afterwards
    } cases[] = {
        {"a fall to a twentieth", {5.0, 5.0, 5.0}, 32, 2},
        {"two low windows are a dip", {5.0, 5.0, 100.0, 5.0, 5.0}, 32, 32},
        {"empty windows count neither way", {5.0, 0.0, 5.0, 0.0, 5.0}, 32, 2},
        {"a third of the connections carry their third", {30.0, 30.0, 30.0}, 10, 32},
        {"a third of the connections carry a tenth", {10.0, 10.0, 10.0}, 10, 4},
    };
    for (const auto& c : cases) {
        Tuner t = Tuner::start(Instant{}, 32, 32);
        t.reference = 100.0;
        t.ref_connections = 32;
        t.settled = true;
        Instant at{};
        for (double w : c.windows) {
            at += 1s;
            t.judge_window(at, w, c.connections);
        }
        EXPECT_EQ(t.target, c.target) << c.what;
        if (c.target != 32) {
            EXPECT_EQ(t.fallback, c.target) << c.what;
            EXPECT_TRUE(t.settled) << c.what;
            EXPECT_EQ(t.last_step, at) << c.what;
        }
    }
    Tuner growing = Tuner::start(Instant{}, 32, 16);
    growing.reference = 100.0;
    growing.ref_connections = 8;
    for (int i = 1; i <= 4; ++i) growing.judge_window(Instant{} + i * 1s, 5.0, 16);
    EXPECT_EQ(growing.target, 16u) << "a growth step is judged by observe";
}

TEST(Tuner, ConnectionsAreSharedEvenlyWhenAllRoutesWantMoreThanTheLimit) {
    struct Case {
        std::vector<std::uint64_t> wanted;
        std::uint64_t limit;
        std::vector<std::uint64_t> places;
    } cases[] = {
        {{8, 8, 2}, 64, {8, 8, 2}},        // all fit
        {{32, 32, 8}, 64, {28, 28, 8}},    // the late one keeps what it wants
        {{32, 32, 32}, 64, {22, 21, 21}},  // the odd place to the first
        {{32, 1, 32}, 12, {6, 1, 5}},      // a failing route keeps its one
        {{5, 5}, 9, {5, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(share_connections(c.wanted, c.limit), c.places) << c.limit;
}

}  // namespace
}  // namespace wendaro
