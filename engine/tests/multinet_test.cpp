// Whole downloads over several real networks at once: a client namespace joined to a server
// namespace by veth links shaped to different rates, the routes built from the client's own
// interfaces. Needs root (CI runs as root); skipped where namespaces cannot be made.
#include "engine/download.hpp"

#include "engine/routes.hpp"
#include "net/lib.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

struct LinkPlan {
    int number;
    std::uint64_t bits_per_s;  // what the server sends over it; 0 unshaped
};

// A client with one link per plan entry, each with its own default route, and a server that
// serves files on its service address.
class MultiNet : public ::testing::Test {
protected:
    void SetUp() override { WENDARO_SKIP_WITHOUT_NETNS(); }

    void build(const std::vector<LinkPlan>& plans) {
        ASSERT_TRUE(bed.ok());
        client = &bed.add_client("c");
        int metric = 100;
        for (const auto& p : plans) {
            auto link = bed.add_link(*client, p.number, "n" + std::to_string(p.number), metric);
            ASSERT_TRUE(link);
            metric += 100;
            if (p.bits_per_s) {
                ASSERT_TRUE(bed.shape_to_client(*link, p.bits_per_s));
            }
            links.push_back(*link);
        }
        bed.server().run([&] {
            server = std::make_unique<test::TestServer>(
                test::ServerOptions{.address = test::NetBed::service_v4().to_string()});
        });
    }

    // The routes the client's interfaces give in auto mode.
    RouteList client_routes() {
        RouteList routes;
        client->run([&] {
            auto usable = usable_interfaces();
            ASSERT_TRUE(usable);
            routes = build_routes(registry, *usable, Networks{});
        });
        return routes;
    }

    // Runs one download inside the client namespace; `during` runs on the test thread while it
    // goes, with the routes sender at hand.
    Result<Outcome, EngineError> download(const std::string& path, RouteList routes,
                                          DownloadOptions options = test::download_options(),
                                          std::function<void(WatchSender<RouteList>&)> during = {}) {
        auto [routes_tx, routes_rx] = make_watch(std::move(routes));
        auto [control_tx, control_rx] = make_watch(JobControl::run);
        std::optional<Result<Outcome, EngineError>> out;
        std::atomic<bool> finished{false};
        Job job;
        job.urls.push_back(*parse_url(server->url(path)));
        job.dir = dir.path();
        auto runner = client->start([&, job = std::move(job)]() mutable {
            out = test::run_download_to_end(std::move(job), options, routes_rx, control_rx, [&](Snapshot s) {
                std::lock_guard lock(mutex);
                snapshots.push_back(std::move(s));
                snapshot_times.push_back(std::chrono::steady_clock::now());
            });
            finished = true;
        });
        if (during) during(routes_tx);
        runner.join();
        EXPECT_TRUE(finished.load());
        return out ? std::move(*out) : Result<Outcome, EngineError>(EngineError::cancelled());
    }

    // Bytes each route carried, from the last snapshot of the main loop.
    std::map<std::string, std::uint64_t> route_bytes() {
        std::lock_guard lock(mutex);
        std::map<std::string, std::uint64_t> out;
        for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
            if (it->phase != Phase::downloading && it->phase != Phase::retrying) continue;
            for (const auto& r : it->routes) out[r.id] = r.bytes;
            break;
        }
        return out;
    }

    // The last report's figures of a route; none while it is not in the list.
    std::optional<RouteStat> last_of(const std::string& id) {
        std::lock_guard lock(mutex);
        if (snapshots.empty()) return std::nullopt;
        for (const auto& r : snapshots.back().routes)
            if (r.id == id) return r;
        return std::nullopt;
    }
    // Polls the reports every 25 ms, `tries` times at most, until `ready` holds.
    bool poll(int tries, const std::function<bool()>& ready) {
        for (int i = 0; i < tries; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(25ms);
        }
        return ready();
    }

    test::NetBed bed;
    test::NetNamespace* client = nullptr;
    std::vector<test::BedLink> links;
    std::unique_ptr<test::TestServer> server;
    NetworkLimiters registry;
    test::TempDir dir;
    std::mutex mutex;
    std::vector<Snapshot> snapshots;                                    // under mutex
    std::vector<std::chrono::steady_clock::time_point> snapshot_times;  // when each arrived, under mutex
};

TEST_F(MultiNet, EveryShapedLinkCarriesItsShareAndTheCountersAgree) {
    build({{1, 24'000'000}, {2, 16'000'000}, {3, 8'000'000}});
    auto content = test::Content::seeded(36 << 20, 5);
    server->file("/f.bin", {.content = content});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 3u);

    std::map<std::string, test::LinkCounters> before;
    for (const auto& l : links) before[l.client_if] = client->counters(l.client_if);
    auto r = download("/f.bin", routes);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());

    // The last snapshot may miss the final bytes of a tick.
    const auto bytes = route_bytes();
    std::uint64_t total = 0;
    for (const auto& [id, b] : bytes) total += b;
    ASSERT_GE(static_cast<double>(total), 0.9 * static_cast<double>(content.size));
    const double unseen = static_cast<double>(content.size > total ? content.size - total : 0);
    const std::map<std::string, double> share = {{"n1", 0.5}, {"n2", 1.0 / 3}, {"n3", 1.0 / 6}};
    for (const auto& l : links) {
        ASSERT_TRUE(bytes.count(l.client_if)) << l.client_if;
        const double carried = static_cast<double>(bytes.at(l.client_if));
        EXPECT_GT(carried, 0) << l.client_if;
        // The interface saw this route's bytes plus response heads and framing: Ethernet, IPv4
        // and TCP with timestamps take 66 bytes of every packet.
        const test::LinkCounters now = client->counters(l.client_if);
        const double packets = static_cast<double>(now.rx_packets - before[l.client_if].rx_packets);
        const double counted = static_cast<double>(now.rx_bytes - before[l.client_if].rx_bytes) - 66.0 * packets;
        EXPECT_GE(counted, carried) << l.client_if;
        // Data already on its way when a connection is closed (after a split, or the probe's
        // answer) reaches the interface but is dropped by the engine: some 10-20 KB per close,
        // most on the slowest link, which is split most often near the end.
        constexpr double closed_in_flight = 256 * 1024;
        EXPECT_LE(counted, 1.05 * (carried + unseen) + closed_in_flight) << l.client_if;
        EXPECT_NEAR(carried / static_cast<double>(total), share.at(l.client_if), 0.15 * share.at(l.client_if))
            << l.client_if;
    }
}

// Under a speed limit the bytes arrive in pieces of a whole read each, one route at a time; the
// per-network rates still add up to the download's and follow each network's share. The
// networks carry hardly more than the file: while a connection waits for the limit its socket
// fills, and a split leaves those bytes to it instead of throwing them away.
TEST_F(MultiNet, NetworkRatesAddUpToTheDownloadRateUnderALimit) {
    build({{1, 0}, {2, 0}, {3, 0}});
    auto content = test::Content::seeded(8 << 20, 9);
    server->file("/f.bin", {.content = content});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 3u);
    DownloadOptions options = test::download_options();
    options.limiter->set_limit(1'500'000);

    std::map<std::string, test::LinkCounters> before;
    for (const auto& l : links) before[l.client_if] = client->counters(l.client_if);
    auto r = download("/f.bin", routes, options);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto bytes = route_bytes();
    for (const auto& l : links) {
        ASSERT_TRUE(bytes.count(l.client_if)) << l.client_if;
        const test::LinkCounters now = client->counters(l.client_if);
        const double packets = static_cast<double>(now.rx_packets - before[l.client_if].rx_packets);
        const double counted = static_cast<double>(now.rx_bytes - before[l.client_if].rx_bytes) - 66.0 * packets;
        // The first network also gets the start of the probe's open answer, which a file this
        // size does not use: about 130 KB arrive before that connection is closed. Each split of
        // a connection that waits for the limit may leave up to a socket's buffer unread as well;
        // on a busy machine the first network has seen some 380 KB of both together.
        EXPECT_LE(counted, 1.02 * static_cast<double>(bytes.at(l.client_if)) + 448 * 1024) << l.client_if;
    }
    std::lock_guard lock(mutex);
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < snapshots.size(); ++i)
        if (snapshots[i].phase == Phase::downloading && snapshots[i].routes.size() == 3) running.push_back(i);
    ASSERT_GT(running.size(), 16u);
    for (std::size_t i : running) {
        const Snapshot& s = snapshots[i];
        double sum = 0;
        for (const RouteStat& rs : s.routes) sum += rs.rate;
        EXPECT_LE(sum, s.rate * (1 + 1e-9) + 1e-6) << "report " << i;
        if (i >= running[running.size() / 4] && i <= running[running.size() * 3 / 4]) {
            EXPECT_NEAR(sum, s.rate, 1e-6 * s.rate + 1e-6) << "report " << i;
        }
    }
    // Over the run, what each network's rate adds up to is its share of the bytes. The rates come
    // from a 5 s window, nearly the length of this download: the first network's lead in its
    // first seconds stays in the shares for that long, and the last to join reads low by up to
    // about half its share (0.48, 0.34 and 0.18 of the rate for a third of the bytes each).
    const std::size_t ia = running.front(), ib = running.back();
    std::vector<double> integral(3, 0.0);
    double total = 0;
    for (std::size_t i = ia + 1; i <= ib; ++i) {
        const double dt = std::chrono::duration<double>(snapshot_times[i] - snapshot_times[i - 1]).count();
        for (std::size_t k = 0; k < 3; ++k) {
            integral[k] += snapshots[i].routes[k].rate * dt;
            total += snapshots[i].routes[k].rate * dt;
        }
    }
    std::uint64_t carried = 0;
    for (std::size_t k = 0; k < 3; ++k) carried += snapshots[ib].routes[k].bytes - snapshots[ia].routes[k].bytes;
    ASSERT_GT(total, 0);
    ASSERT_GT(carried, 0u);
    for (std::size_t k = 0; k < 3; ++k) {
        const double bytes = static_cast<double>(snapshots[ib].routes[k].bytes - snapshots[ia].routes[k].bytes);
        EXPECT_NEAR(integral[k] / total, bytes / static_cast<double>(carried), 0.25) << snapshots[ib].routes[k].id;
    }
}

TEST_F(MultiNet, LinkTakenDownMidwayLeavesTheOthersToFinishAndComesBackWithItsRoute) {
    build({{1, 16'000'000}, {2, 16'000'000}});
    auto content = test::Content::seeded(24 << 20, 6);
    server->file("/f.bin", {.content = content});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 2u);
    const Route second = routes[1];

    std::atomic<int> phase{0};
    auto r = download("/f.bin", routes, test::download_options(), [&](WatchSender<RouteList>& tx) {
        // Wait for bytes on both links, then pull the second one and withdraw its route.
        for (int i = 0; i < 400 && phase == 0; ++i) {
            std::this_thread::sleep_for(25ms);
            auto b = route_bytes();
            if (b["n1"] > (2 << 20) && b["n2"] > (2 << 20)) phase = 1;
        }
        ASSERT_EQ(phase.load(), 1);
        client->set_up("n2", false);
        tx.send({routes[0]});
        const auto pulled = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(mutex);
            const Snapshot& s = snapshots.back();
            if (s.routes.size() == 1) break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - pulled, 1s);
        // Bring it back with its route while the download still runs.
        client->set_up("n2", true);
        std::this_thread::sleep_for(300ms);
        tx.send(routes);
        for (int i = 0; i < 300 && phase == 1; ++i) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(mutex);
            const Snapshot& s = snapshots.back();
            if (s.routes.size() == 2 && s.routes[1].connections > 0) phase = 2;
        }
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(phase.load(), 2);  // the link carried connections again
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
}

TEST_F(MultiNet, TwoLinksBehindOneGatewayShareAnUplink) {
    build({{1, 0}, {2, 0}});
    // Link 2 leaves through link 1's router address, so both name the same gateway.
    ASSERT_TRUE(
        client->ip({"route", "replace", "default", "via", "10.77.1.1", "dev", "n2", "onlink", "metric", "200"}));
    auto content = test::Content::seeded(16 << 20, 7);
    server->file("/f.bin", {.content = content, .rate = 512 << 10});  // slow enough for both links to join
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 2u);
    ASSERT_EQ(routes[0].gateway, routes[1].gateway);
    auto r = download("/f.bin", routes);
    ASSERT_TRUE(r) << r.error().to_string();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [](const Snapshot& s) { return s.shared_uplink; }));
}

TEST_F(MultiNet, NetworkLimitHoldsItsLinkWhileTheOthersRunFree) {
    build({{1, 16'000'000}, {2, 16'000'000}});
    auto content = test::Content::seeded(24 << 20, 8);
    server->file("/f.bin", {.content = content});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 2u);
    const std::uint64_t limit = 1'000'000;
    network_limiter(registry, "n2")->set_limit(limit);

    auto r = download("/f.bin", routes);
    ASSERT_TRUE(r) << r.error().to_string();
    std::lock_guard lock(mutex);
    // The limited link's rate, taken over the middle of the run from its byte counts and the
    // times the reports arrived (a loaded machine skips ticks).
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < snapshots.size(); ++i)
        if (snapshots[i].phase == Phase::downloading && snapshots[i].routes.size() == 2) running.push_back(i);
    ASSERT_GT(running.size(), 16u);
    const std::size_t ia = running[running.size() / 4], ib = running[running.size() * 3 / 4];
    const Snapshot& a = snapshots[ia];
    const Snapshot& b = snapshots[ib];
    const double secs = std::chrono::duration<double>(snapshot_times[ib] - snapshot_times[ia]).count();
    const double n2 = static_cast<double>(b.routes[1].bytes - a.routes[1].bytes) / secs;
    const double n1 = static_cast<double>(b.routes[0].bytes - a.routes[0].bytes) / secs;
    EXPECT_NEAR(n2 / static_cast<double>(limit), 1.0, 0.05);
    EXPECT_GT(n1, 1.5 * n2);
}

// The server paces each connection, so that every network's connections pay, and the download
// may open fewer than its routes want: the places must be shared, whichever network came first.
DownloadOptions paced_options() {
    DownloadOptions options = test::download_options();
    options.initial_connections = 2;
    options.connections_per_route = 8;
    options.max_connections = 12;
    return options;
}

TEST_F(MultiNet, ANetworkThatComesUpLateGetsItsShareOfTheConnections) {
    build({{1, 0}, {2, 0}, {3, 0}});
    auto content = test::Content::seeded(48 << 20, 12);
    server->file("/f.bin", {.content = content, .rate = 128 << 10});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 3u);
    std::uint64_t most_late = 0, first_two = 0;
    auto r = download("/f.bin", {routes[0], routes[1]}, paced_options(), [&](WatchSender<RouteList>& tx) {
        // The first two take every place, then the third network comes up.
        const bool full = poll(800, [&] {
            auto n1 = last_of("n1"), n2 = last_of("n2");
            return n1 && n2 && n1->connections + n2->connections >= 11;
        });
        if (auto n1 = last_of("n1"), n2 = last_of("n2"); n1 && n2) first_two = n1->connections + n2->connections;
        tx.send(routes);
        if (full) {
            poll(1200, [&] {
                auto n3 = last_of("n3");
                if (n3) most_late = std::max(most_late, n3->connections);
                return most_late >= 4;
            });
        }
        server->lift_rates();
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
    ASSERT_GE(first_two, 11u) << "the first two networks never took the places";
    // An even share is 4 of 12; it was 1 while the others kept theirs.
    EXPECT_GE(most_late, 3u);
}

TEST_F(MultiNet, ANetworkWhoseRateFallsGivesUpItsConnections) {
    build({{1, 0}, {2, 0}});
    auto content = test::Content::seeded(96 << 20, 13);
    server->file("/f.bin", {.content = content, .rate = 256 << 10});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 2u);
    DownloadOptions options = paced_options();
    options.max_connections = 16;
    std::uint64_t grown = 0, fewest = 0;
    auto r = download("/f.bin", routes, options, [&](WatchSender<RouteList>&) {
        const bool full = poll(800, [&] {
            auto n2 = last_of("n2");
            return n2 && n2->connections >= 8 && n2->target == 8;
        });
        if (auto n2 = last_of("n2")) grown = n2->connections;
        if (full) {
            // From 16 Mbit/s over its 8 connections to 1 Mbit/s.
            EXPECT_TRUE(bed.shape_to_client(links[1], 1'000'000));
            fewest = grown;
            poll(1200, [&] {
                if (auto n2 = last_of("n2")) fewest = std::min(fewest, n2->connections);
                return fewest <= 2;
            });
        }
        server->lift_rates();
        EXPECT_TRUE(bed.shape_to_client(links[1], 1'000'000'000));
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
    ASSERT_GE(grown, 8u) << "the second network never grew";
    // Its connections carried a sixteenth of what they did: most of them go.
    EXPECT_LE(fewest, 4u);
}

// One network stops carrying anything while its connections hold bytes: the others fetch those
// bytes again, and the download ends long before the data time-out would end the stalled ones.
TEST_F(MultiNet, BytesHeldByAStalledNetworkDoNotWaitForTheDataTimeOut) {
    if (auto why = test::iptables_unavailable()) GTEST_SKIP() << *why;
    build({{1, 0}, {2, 0}});
    auto content = test::Content::seeded(24 << 20, 14);
    server->file("/f.bin", {.content = content, .rate = 512 << 10});
    RouteList routes = client_routes();
    ASSERT_EQ(routes.size(), 2u);
    DownloadOptions options = paced_options();
    options.connections_per_route = 4;
    options.max_connections = 8;
    options.data_timeout = 60s;
    bool faulted = false;
    std::chrono::steady_clock::time_point at;
    auto r = download("/f.bin", routes, options, [&](WatchSender<RouteList>&) {
        poll(800, [&] {
            auto n1 = last_of("n1"), n2 = last_of("n2");
            return n1 && n2 && n1->bytes + n2->bytes >= content.size / 2 && n2->connections > 0;
        });
        faulted = bed.set_fault(links[1], test::LinkFault::black_hole, true);
        at = std::chrono::steady_clock::now();
    });
    const auto ended = std::chrono::steady_clock::now();
    if (faulted) EXPECT_TRUE(bed.set_fault(links[1], test::LinkFault::black_hole, false));
    ASSERT_TRUE(faulted);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
    // The rest takes some 6 s over the first network alone.
    EXPECT_LT(ended - at, options.data_timeout);
}

// A fault of one link of three while the download runs on all of them. The server paces each
// connection (128 KiB/s), so more connections pay off and the tuners grow until the routes
// want more connections than the download may open: the two that go on could take every place
// the faulted one leaves. When the fault ends, the faulted link must carry bytes again within
// 20 s (the longest back-off with its jitter, and a connect); then the pace is lifted and the
// download ends with the whole file. The routes come from the client's own interfaces through
// the address watcher, so a link that goes down leaves the list and comes back to it. Time-outs
// are short, so that short faults make the connections fail.
struct FaultCase {
    const char* name;
    test::LinkFault fault;
    std::chrono::seconds length;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MultiNetFault : public MultiNet, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MultiNetFault, FaultedLinkCarriesBytesAgainWithin20sOfTheClear) {
    const FaultCase& c = GetParam();
    if (c.fault != test::LinkFault::down) {
        if (auto why = test::iptables_unavailable()) GTEST_SKIP() << *why;
    }
    build({{1, 0}, {2, 0}, {3, 0}});
    auto content = test::Content::seeded(32 << 20, 11);
    server->file("/f.bin", {.content = content, .rate = 128 << 10});
    DownloadOptions options = test::download_options();
    options.initial_connections = 2;
    options.connections_per_route = 4;
    options.max_connections = 8;
    options.connect_timeout = 2s;
    options.header_timeout = 3s;
    options.data_timeout = 3s;

    auto registry = std::make_shared<NetworkLimiters>();
    auto [networks_tx, networks_rx] = make_watch(Networks{});
    auto [control_tx, control_rx] = make_watch(JobControl::run);
    std::optional<Result<Outcome, EngineError>> out;
    std::atomic<bool> finished{false};
    Job job;
    job.urls.push_back(*parse_url(server->url("/f.bin")));
    job.dir = dir.path();
    auto runner = client->start([&, job = std::move(job)]() mutable {
        boost::asio::io_context io;
        auto routes = start_routes(io.get_executor(), registry, networks_rx);
        ProgressSink sink = [&](Snapshot s) {
            std::lock_guard lock(mutex);
            snapshots.push_back(std::move(s));
        };
        boost::asio::co_spawn(io, run_download(std::move(job), options, routes, control_rx, std::move(sink)),
                              [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                                  if (!e) out = std::move(r);
                                  io.stop();
                              });
        io.run();
        finished = true;
    });
    // The last report's figures of a route; none while it is not in the list.
    auto route = [&](const std::string& id) -> std::optional<RouteStat> {
        std::lock_guard lock(mutex);
        if (snapshots.empty()) return std::nullopt;
        for (const auto& r : snapshots.back().routes)
            if (r.id == id) return r;
        return std::nullopt;
    };
    bool settled = false;
    for (int i = 0; i < 400 && !settled && !finished; ++i) {
        std::this_thread::sleep_for(25ms);
        auto n1 = route("n1"), n2 = route("n2"), n3 = route("n3");
        settled =
            n1 && n2 && n3 && n2->connections > 0 && n2->bytes > (256 << 10) && n1->target == 4 && n3->target == 4;
    }
    ASSERT_TRUE(settled) << "the routes never all ran and grew";
    ASSERT_TRUE(bed.set_fault(links[1], c.fault, true));
    std::this_thread::sleep_for(c.length);
    ASSERT_TRUE(bed.set_fault(links[1], c.fault, false));
    // What the link carries from here on; a route that left the list and came back counts from 0.
    std::uint64_t last = route("n2") ? route("n2")->bytes : 0, carried = 0;
    std::optional<RouteStat> stuck;
    const auto cleared = std::chrono::steady_clock::now();
    while (carried < (256 << 10) && !finished && std::chrono::steady_clock::now() - cleared < 20s) {
        std::this_thread::sleep_for(25ms);
        auto n2 = route("n2");
        const std::uint64_t now = n2 ? n2->bytes : 0;
        carried += now >= last ? now - last : now;
        last = now;
        if (n2) stuck = n2;
    }
    server->lift_rates();
    runner.join();
    EXPECT_GE(carried, 256u << 10) << "n2 at the end: " << (stuck ? stuck->connections : 0) << " connections, "
                                   << (stuck && stuck->error ? *stuck->error : "no error");
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out) << out->error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
}

INSTANTIATE_TEST_SUITE_P(Faults, MultiNetFault,
                         ::testing::Values(FaultCase{"Resets", test::LinkFault::resets, 3s},
                                           FaultCase{"BlackHole", test::LinkFault::black_hole, 4s},
                                           FaultCase{"DownAndUp", test::LinkFault::down, 3s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendaro
