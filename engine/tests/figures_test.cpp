/*
 * Tests the pure figures the engine derives on each tick: time left, shown rates per network, the
 * shared-uplink check, the speed verdict, the phase and the snapshot built from them. The helpers
 * route and figures build a TickFigures at a fixed instant well after the clock's zero. Each test
 * can then set only the fields its rule reads and call eta_secs, ShownRates::observe,
 * speed_verdict, tick_phase or tick_snapshot directly, with no network involved.
 */
#include "engine/figures.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

// This is 1000 hours past the clock's zero, so instants computed as t0 minus some seconds stay
// positive.
const Instant t0 = Instant{} + 1000h;

// Builds a route with a label derived from its id and a tuner started at t0 with the figures 32
// and 8. Those figures are what later checks compare ceilings and snapshot fields against.
RouteFigures route(std::string id, std::uint64_t connections = 1, std::optional<std::string> gateway = std::nullopt) {
    RouteFigures r;
    r.id = id;
    r.label = id + " label";
    r.gateway = std::move(gateway);
    r.connections = connections;
    r.tuner = Tuner::start(t0, 32, 8);
    return r;
}

// The tick is set 100 s after t0. The total connection count is the sum over the routes, so an
// empty route list gives 0.
TickFigures figures(std::vector<RouteFigures> routes) {
    TickFigures f;
    f.now = t0 + 100s;
    f.file_name = "file.bin";
    f.probe_size = 1'000'000;
    f.routes = std::move(routes);
    f.connections = 0;
    for (const auto& r : f.routes) f.connections += r.connections;
    return f;
}

TEST(Eta, OnlyWithAKnownSizeAndMoreThanOneBytePerSecond) {
    // Remaining bytes over the rate: (1,000,000 − 400,000) / 100,000 = 6 s. A rate of 1 byte/s or
    // less gives no estimate, and so does an unknown size. When more is done than the size (400 of
    // 100), the result is 0 rather than negative.
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 100'000.0), 6.0);
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 0.5), std::nullopt);
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 1.0), std::nullopt);
    EXPECT_EQ(eta_secs(std::nullopt, 400'000, 100'000.0), std::nullopt);
    EXPECT_EQ(eta_secs(100, 400, 10.0), 0.0);
}

// Ticks of 0.25 s from t0; `at(k)` is tick k.
constexpr Duration tick = 250ms;
Instant at(int k) { return t0 + k * tick; }

double sum_of(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
}

TEST(ShownRates, NetworksAddUpToTheDownloadAtEveryTick) {
    // Three networks whose counters move unevenly, one joining late, one whose state is made
    // anew (its counter starts again from 0) and one leaving; written bytes lag what arrives.
    ShownRates rates;
    // Here, written counts what reached the file and arrived counts what the networks delivered.
    // The counters a, b and c are each network's own running total, as observe receives it.
    std::uint64_t written = 0, arrived = 0;
    std::uint64_t a = 0, b = 0, c = 0;
    for (int k = 0; k <= 200; ++k) {
        std::vector<ShownRates::Received> got;
        const std::uint64_t da = 40'000 + (k % 7) * 9'000;
        a += da;
        arrived += da;
        got.push_back({"eth0", a});
        if (k >= 30) {
            const std::uint64_t db = (k % 3 == 0) ? 0 : 120'000;
            b += db;
            arrived += db;
            got.push_back({"wlan0", b});
        }
        // The usb0 counter restarts from 0, as when a route's state is rebuilt. The shown rate
        // must not go negative over that drop.
        if (k == 90) c = 0;
        if (k < 150) {
            c += 5'000;
            arrived += 5'000;
            got.push_back({"usb0", c});
        }
        // On every fifth tick the written count stays still, and otherwise it trails what arrived
        // by 60,000 bytes. The per-network rates must still split the download rate exactly.
        if (k % 5 != 0 && arrived > 60'000) written = arrived - 60'000;
        rates.observe(at(k), written, got);
        ASSERT_EQ(rates.route_rates().size(), got.size()) << "tick " << k;
        for (double r : rates.route_rates()) EXPECT_GE(r, 0.0) << "tick " << k;
        // The relative tolerance keeps the check meaningful at any rate, including 0, where the
        // two sides must match exactly.
        EXPECT_NEAR(sum_of(rates.route_rates()), rates.rate(), 1e-9 * rates.rate()) << "tick " << k;
    }
    // The bytes were written, but none arrived in the window: still split, still adding up.
    ShownRates late;
    // The networks move only between ticks 0 and 1, and the 400 written bytes show up only at tick
    // 30. The rate is still split by what each network delivered, 300 to 100, so eth0 shows three
    // times wlan0.
    late.observe(at(0), 0, {{"eth0", 0}, {"wlan0", 0}});
    late.observe(at(1), 0, {{"eth0", 300}, {"wlan0", 100}});
    late.observe(at(30), 400, {{"eth0", 300}, {"wlan0", 100}});
    EXPECT_GT(late.rate(), 0.0);
    EXPECT_NEAR(late.route_rates()[0], 3 * late.route_rates()[1], 1e-9);
    EXPECT_NEAR(sum_of(late.route_rates()), late.rate(), 1e-9);
}

// Bytes arriving in pieces of `piece` bytes at `bps` on average: the counter at instant t.
std::uint64_t paced(double bps, std::uint64_t piece, Duration t) {
    // The ideal byte count at t is rounded down to whole pieces. The counter therefore moves in
    // steps of piece bytes, as writes of that size would make it.
    const double bytes = bps * std::chrono::duration<double>(t).count();
    return static_cast<std::uint64_t>(bytes / static_cast<double>(piece)) * piece;
}

TEST(ShownRates, ASteadyStreamInPiecesGivesASteadyRateAndTimeLeft) {
    struct Case {
        const char* what;
        double bps;
        std::uint64_t piece;  // bytes written at once; the window is 5 s, so a piece is within 3%
        Duration jitter;      // each tick comes up to this late, in a repeating pattern
    };
    const Case cases[] = {
        {"1.9 MiB/s in 64 KiB pieces", 1.9 * 1048576, 64 << 10, 0ms},
        {"a 2 MB/s limit passing 256 KiB at a time", 2e6, 256 << 10, 0ms},
        {"a 2 MB/s limit and ticks late by up to 40 ms", 2e6, 128 << 10, 40ms},
        {"60 KB/s in 4 KiB pieces", 60e3, 4 << 10, 20ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two minutes' worth at the stated rate, so the loop of 100 s never reaches the end of the
        // file.
        const std::uint64_t size = static_cast<std::uint64_t>(c.bps * 120);  // two minutes' worth
        ShownRates rates;
        double lowest = 1e300, highest = 0;
        double worst_eta = 0;
        for (int k = 0; k <= 4 * 100; ++k) {
            // The lateness cycles through 0, ¼, ½, ¾ and all of the jitter over each run of five
            // ticks. With 40 ms this gives 0, 10, 20, 30 and 40 ms.
            const Instant now = at(k) + c.jitter * (k % 5) / 4;
            const std::uint64_t written = std::min(size, paced(c.bps, c.piece, now - t0));
            rates.observe(now, written, {{"eth0", written}});
            // The first 24 ticks (6 s) are skipped, so only readings from a full 5 s window are
            // judged.
            if (k < 4 * 6) continue;  // the window is full from 5 s on
            lowest = std::min(lowest, rates.rate());
            highest = std::max(highest, rates.rate());
            const auto eta = eta_secs(size, written, rates.rate());
            ASSERT_TRUE(eta);
            const double truth = static_cast<double>(size - written) / c.bps;
            // The time-left error is taken relative to the true time left, with that value held at
            // no less than 1 s, so that a small remainder cannot inflate the share.
            worst_eta = std::max(worst_eta, std::abs(*eta - truth) / std::max(truth, 1.0));
        }
        EXPECT_GT(lowest, 0.97 * c.bps);
        EXPECT_LT(highest, 1.03 * c.bps);
        EXPECT_LT(worst_eta, 0.05) << "the time left's largest departure, as a share of the true time left";
    }
}

TEST(ShownRates, ShowsTheRateFromTheFirstDataIn) {
    // Six seconds of probing and connecting, then 1 MB/s.
    ShownRates rates;
    const int first = 24;
    for (int k = 0; k <= first; ++k) {
        // The 7,000,000 bytes written before any data arrives, such as bytes already on disk, must
        // not show as a rate. The rate stays 0 until the network counter moves.
        rates.observe(at(k), 7'000'000, {{"eth0", 0}});
        EXPECT_EQ(rates.rate(), 0.0);
        EXPECT_EQ(rates.route_rates(), std::vector<double>{0.0});
    }
    for (int k = first + 1; k <= first + 40; ++k) {
        // Each tick adds 250,000 bytes every 0.25 s, which is exactly 1 MB/s. The rate must show
        // this value exactly from the first tick with data on, not ramp up over the window.
        const std::uint64_t got = 250'000ull * static_cast<std::uint64_t>(k - first);
        rates.observe(at(k), 7'000'000 + got, {{"eth0", got}});
        EXPECT_DOUBLE_EQ(rates.rate(), 1e6) << "tick " << k;
        EXPECT_DOUBLE_EQ(rates.route_rates()[0], 1e6) << "tick " << k;
    }
    // A stall brings the rate down over the window, to 0 once it has passed.
    const std::uint64_t got = 250'000ull * 40;
    // The counters freeze for 20 ticks (5 s). The rate falls below 1 MB/s at once and reaches 0
    // only when the whole window holds no movement.
    for (int k = first + 41; k <= first + 60; ++k) {
        rates.observe(at(k), 7'000'000 + got, {{"eth0", got}});
        EXPECT_LT(rates.rate(), 1e6);
    }
    EXPECT_EQ(rates.rate(), 0.0);
    // A tick from the past changes nothing.
    rates.observe(at(0), 0, {});
    EXPECT_EQ(rates.rate(), 0.0);
    EXPECT_EQ(rates.route_rates().size(), 1u);
}

TEST(SharedUplink, CountsOnlyRoutesWithConnectionsAndGateways) {
    // The uplink counts as shared when two routes that both have connections name the same
    // gateway. A route with no connections, or with no gateway, takes no part in the comparison.
    // Any one matching pair among three routes is enough.
    EXPECT_TRUE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 2, "10.0.0.1")}));
    EXPECT_FALSE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 2, "10.0.1.1")}));
    EXPECT_FALSE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 0, "10.0.0.1")}));
    EXPECT_FALSE(shared_uplink({route("default", 1), route("b", 1, "10.0.0.1")}));
    EXPECT_TRUE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 1, "10.0.1.1"), route("c", 1, "10.0.1.1")}));
    EXPECT_FALSE(shared_uplink({}));
}

// Each block sets the inputs of one rule. When several apply, the earlier rule wins.
TEST(Verdict, EachRuleFromItsInputsInOrder) {
    // One stream wins over everything.
    {
        auto f = figures({route("a")});
        f.single_stream = true;
        // A disk halving and a user limit hit at full rate are both set here, yet the
        // single-stream verdict still comes first.
        f.routes[0].tuner.halve_for_disk(f.now);
        f.global_limit = 10;
        f.rate = 100;
        EXPECT_EQ(speed_verdict(f), Verdict::server_single_stream);
    }
    // The disk: a halving less than 20 s ago, or one ahead.
    {
        auto f = figures({route("a"), route("b")});
        // A halving 19 s ago counts, while one exactly 20 s ago does not. A halving time in the
        // future counts as well.
        f.routes[1].tuner.halve_for_disk(f.now - 19s);
        EXPECT_EQ(speed_verdict(f), Verdict::disk);
        f.routes[1].tuner.disk_halved_at = f.now - 20s;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
        f.routes[1].tuner.disk_halved_at = f.now + 1s;
        EXPECT_EQ(speed_verdict(f), Verdict::disk);
    }
    // The user's limit: global alone, network limits summed and bounded by the global one.
    {
        auto f = figures({route("a"), route("b")});
        // The rate at 90% of the limit counts as limited by the user, and at 80% it does not. When
        // network limits are set, their sum (900,000) is the limit. A global limit caps that sum,
        // and 0 means no global limit. 800,000 against 900,000 is about 89% and counts, while
        // 700,000 is about 78% and does not.
        f.global_limit = 1'000'000;
        f.rate = 900'000;
        EXPECT_EQ(speed_verdict(f), Verdict::user_limit);
        f.rate = 800'000;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
        f.routes[0].network_limit = 300'000;
        f.routes[1].network_limit = 600'000;
        EXPECT_EQ(user_limit(f.routes, f.global_limit), 900'000u);
        EXPECT_EQ(speed_verdict(f), Verdict::user_limit);
        f.global_limit = 500'000;
        EXPECT_EQ(user_limit(f.routes, f.global_limit), 500'000u);
        f.global_limit = 0;
        EXPECT_EQ(user_limit(f.routes, f.global_limit), 900'000u);
        f.rate = 700'000;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
    }
    // The server refusing: a ceiling under the cap until it has climbed back.
    {
        auto f = figures({route("a")});
        // With the route's starting figures, back_off with 5 leaves a ceiling of 4, under the 32
        // it started at. Restoring 32 ends the server-refusing verdict.
        f.routes[0].tuner.back_off(f.now, 5, false);
        EXPECT_EQ(f.routes[0].tuner.ceiling, 4u);
        EXPECT_EQ(speed_verdict(f), Verdict::server_refusing);
        f.routes[0].tuner.ceiling = 32;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
    }
    // The server limiting each connection: two growth steps or a big gain.
    {
        auto f = figures({route("a")});
        // One growth step is not enough to blame a per-connection limit. Two steps are, and so is
        // a single big gain.
        f.routes[0].tuner.growth_steps = 1;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
        f.routes[0].tuner.growth_steps = 2;
        EXPECT_EQ(speed_verdict(f), Verdict::server_per_connection);
        f.routes[0].tuner.growth_steps = 0;
        f.routes[0].tuner.big_gain = true;
        EXPECT_EQ(speed_verdict(f), Verdict::server_per_connection);
        // A back-off on top of a big gain gives server_refusing, so that rule is checked before
        // the per-connection one.
        f.routes[0].tuner.back_off(f.now, 3, true);
        EXPECT_EQ(speed_verdict(f), Verdict::server_refusing);
    }
}

TEST(Phase, WaitingWithoutRoutesRetryingWhenAllFailAndNoneRuns) {
    // With no routes at all, the phase is waiting for a network. Failures on only some routes,
    // with no connections open, still count as downloading. Only when every route has failed and
    // no connection runs does the phase become retrying.
    EXPECT_EQ(tick_phase(figures({})), Phase::waiting_for_network);
    auto f = figures({route("a", 0), route("b", 0)});
    f.routes[0].failures = 2;
    EXPECT_EQ(tick_phase(f), Phase::downloading);
    f.routes[1].failures = 1;
    EXPECT_EQ(tick_phase(f), Phase::retrying);
    f.connections = 1;
    EXPECT_EQ(tick_phase(f), Phase::downloading);
}

// The expected values follow from the inputs. The time left is (1024 − 512) / 256 = 2 s. The map
// has 256 cells for 1024 bytes, so each cell covers 4 bytes. Writing bytes 0 to 512 fills cells 0
// to 127 (255) and leaves cell 128 empty. The verdict comes from wlan0's back-off.
TEST(TickSnapshot, FillsEveryFieldFromTheMeasurements) {
    auto f = figures({route("eth0", 3, "10.0.0.1"), route("wlan0", 0, "10.0.1.1")});
    f.probe_size = 1024;
    f.done = 512;
    f.rate = 256.0;
    f.connections = 4;
    f.written.insert(0, 512);
    f.routes[0].bytes = 600;
    f.routes[0].rate = 256;
    f.routes[1].failures = 2;
    f.routes[1].error = "timed out waiting for data";
    f.routes[1].tuner.back_off(f.now, 1, false);
    f.sources = 2;
    f.steals = 5;
    f.flush_ms = 12;
    f.notes = {"a note"};

    const Snapshot s = tick_snapshot(f);
    EXPECT_EQ(s.phase, Phase::downloading);
    EXPECT_EQ(s.file_name, "file.bin");
    EXPECT_EQ(s.size, 1024u);
    EXPECT_EQ(s.done, 512u);
    EXPECT_EQ(s.eta_secs, 2.0);
    EXPECT_EQ(s.connections, 4u);
    ASSERT_EQ(s.routes.size(), 2u);
    // eth0 has connections, so it is active. wlan0 has failures and an error, so it is retrying,
    // and its tuner figure drops to 1 after the back-off. With neither connections nor failures, a
    // route is idle.
    EXPECT_EQ(s.routes[0], (RouteStat{"eth0", "eth0 label", 600, 256, 3, 8, Health::active, std::nullopt}));
    EXPECT_EQ(s.routes[1], (RouteStat{"wlan0", "wlan0 label", 0, 0, 0, 1, Health::retrying,
                                      std::string("timed out waiting for data")}));
    ASSERT_EQ(s.map.size(), 256u);  // 4 bytes a cell
    EXPECT_EQ(s.map[0], 255);
    EXPECT_EQ(s.map[127], 255);
    EXPECT_EQ(s.map[128], 0);
    EXPECT_EQ(s.verdict, Verdict::server_refusing);
    EXPECT_FALSE(s.shared_uplink);
    EXPECT_TRUE(s.resumable);
    EXPECT_EQ(s.sources, 2u);
    EXPECT_EQ(s.steals, 5u);
    EXPECT_EQ(s.flush_ms, 12u);
    EXPECT_EQ(s.notes, std::vector<std::string>{"a note"});

    f.routes[1].connections = 0;
    f.routes[1].failures = 0;
    EXPECT_EQ(tick_snapshot(f).routes[1].health, Health::idle);
}

// When the probe gave no size, both the time left and the map are missing. A single stream cannot
// be resumed. A size found later by a worker gives a size and a time left (0, since all 100 bytes
// are done), but the map stays empty.
TEST(TickSnapshot, SizeFoundByAWorkerGivesNoMapAndOneStreamIsNotResumable) {
    auto f = figures({route("default")});
    f.probe_size.reset();
    f.single_stream = true;
    f.done = 100;
    f.rate = 50;
    Snapshot s = tick_snapshot(f);
    EXPECT_EQ(s.size, std::nullopt);
    EXPECT_EQ(s.eta_secs, std::nullopt);
    EXPECT_TRUE(s.map.empty());
    EXPECT_FALSE(s.resumable);
    EXPECT_EQ(s.verdict, Verdict::server_single_stream);

    f.found_size = 100;
    s = tick_snapshot(f);
    EXPECT_EQ(s.size, 100u);
    EXPECT_EQ(s.eta_secs, 0.0);
    EXPECT_TRUE(s.map.empty());
}

}  // namespace
}  // namespace wendaro
