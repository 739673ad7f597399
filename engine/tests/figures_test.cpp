#include "engine/figures.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000h;

RouteFigures route(std::string id, std::uint64_t connections = 1, std::optional<std::string> gateway = std::nullopt) {
    RouteFigures r;
    r.id = id;
    r.label = id + " label";
    r.gateway = std::move(gateway);
    r.connections = connections;
    r.tuner = Tuner::start(t0, 32, 8);
    return r;
}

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
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 100'000.0), 6.0);
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 0.5), std::nullopt);
    EXPECT_EQ(eta_secs(1'000'000, 400'000, 1.0), std::nullopt);
    EXPECT_EQ(eta_secs(std::nullopt, 400'000, 100'000.0), std::nullopt);
    EXPECT_EQ(eta_secs(100, 400, 10.0), 0.0);
}

TEST(SharedUplink, CountsOnlyRoutesWithConnectionsAndGateways) {
    EXPECT_TRUE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 2, "10.0.0.1")}));
    EXPECT_FALSE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 2, "10.0.1.1")}));
    EXPECT_FALSE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 0, "10.0.0.1")}));
    EXPECT_FALSE(shared_uplink({route("default", 1), route("b", 1, "10.0.0.1")}));
    EXPECT_TRUE(shared_uplink({route("a", 1, "10.0.0.1"), route("b", 1, "10.0.1.1"), route("c", 1, "10.0.1.1")}));
    EXPECT_FALSE(shared_uplink({}));
}

TEST(Verdict, EachRuleFromItsInputsInOrder) {
    // One stream wins over everything.
    {
        auto f = figures({route("a")});
        f.single_stream = true;
        f.routes[0].tuner.halve_for_disk(f.now);
        f.global_limit = 10;
        f.rate = 100;
        EXPECT_EQ(speed_verdict(f), Verdict::server_single_stream);
    }
    // The disk: a halving less than 20 s ago, or one ahead.
    {
        auto f = figures({route("a"), route("b")});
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
        f.routes[0].tuner.back_off(f.now, 5, false);
        EXPECT_EQ(f.routes[0].tuner.ceiling, 4u);
        EXPECT_EQ(speed_verdict(f), Verdict::server_refusing);
        f.routes[0].tuner.ceiling = 32;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
    }
    // The server limiting each connection: two growth steps or a big gain.
    {
        auto f = figures({route("a")});
        f.routes[0].tuner.growth_steps = 1;
        EXPECT_EQ(speed_verdict(f), Verdict::network);
        f.routes[0].tuner.growth_steps = 2;
        EXPECT_EQ(speed_verdict(f), Verdict::server_per_connection);
        f.routes[0].tuner.growth_steps = 0;
        f.routes[0].tuner.big_gain = true;
        EXPECT_EQ(speed_verdict(f), Verdict::server_per_connection);
        f.routes[0].tuner.back_off(f.now, 3, true);
        EXPECT_EQ(speed_verdict(f), Verdict::server_refusing);
    }
}

TEST(Phase, WaitingWithoutRoutesRetryingWhenAllFailAndNoneRuns) {
    EXPECT_EQ(tick_phase(figures({})), Phase::waiting_for_network);
    auto f = figures({route("a", 0), route("b", 0)});
    f.routes[0].failures = 2;
    EXPECT_EQ(tick_phase(f), Phase::downloading);
    f.routes[1].failures = 1;
    EXPECT_EQ(tick_phase(f), Phase::retrying);
    f.connections = 1;
    EXPECT_EQ(tick_phase(f), Phase::downloading);
}

TEST(TickSnapshot, FillsEveryFieldFromTheMeasurements) {
    auto f = figures({route("eth0", 3, "10.0.0.1"), route("wlan0", 0, "10.0.1.1")});
    f.probe_size = 1024;
    f.done = 512;
    f.rate = 256.0;
    f.connections = 4;
    f.written.insert(0, 512);
    f.routes[0].bytes = 600;
    f.routes[0].rate = 300;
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
    // The only route with a rate carries all of the download's.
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
