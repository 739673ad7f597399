// One 64 MiB file over three networks at once: a client namespace joined to a server
// namespace by three veth links shaped to 40, 25 and 10 Mbit/s. Wendaro downloads it in auto
// mode over the routes of the client's interfaces, then aria2c fetches the same file with
// --multiple-interface over the same three links (the client gets one routing table per link
// address, so aria2c's address-bound sockets leave through their own link). Each total rate is
// reported as a ratio of the sum of the link rates, and as a share of the most that TCP payload
// can carry over those links. Needs root and aria2c; one iteration each.
#include "engine/download.hpp"
#include "engine/routes.hpp"
#include "net/lib.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace wendaro;
namespace asio = boost::asio;

constexpr std::uint64_t file_size = 64ull << 20;
const std::vector<std::uint64_t> link_bits = {40'000'000, 25'000'000, 10'000'000};

// The shapers count whole Ethernet frames. A full TCP segment on a 1500-byte MTU carries 1448
// payload bytes (timestamps on) in a 1514-byte frame, so no download can carry more than this
// share of a link's rate as file bytes.
constexpr double payload_ceiling = 1448.0 / 1514.0;

double link_sum_bytes_per_s() {
    double sum = 0;
    for (auto b : link_bits) sum += static_cast<double>(b) / 8.0;
    return sum;
}

struct Bed {
    test::NetBed bed;
    test::NetNamespace* client = nullptr;
    std::vector<test::BedLink> links;
    std::unique_ptr<test::TestServer> server;

    bool build() {
        if (!bed.ok()) return false;
        client = &bed.add_client("bench");
        for (std::size_t i = 0; i < link_bits.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            auto link = bed.add_link(*client, n, "n" + std::to_string(n), 100 * n);
            if (!link || !bed.shape_to_client(*link, link_bits[i])) return false;
            // Source-address routing for programs that bind an address, not an interface.
            const std::string table = std::to_string(100 + n);
            const std::string addr = link->client_v4.to_string();
            if (!client->ip({"rule", "add", "from", addr, "table", table})) return false;
            if (!client->ip({"route", "add", "default", "via", link->server_v4.to_string(), "dev", link->client_if,
                             "table", table}))
                return false;
            links.push_back(*link);
        }
        bed.server().run([&] {
            server = std::make_unique<test::TestServer>(
                test::ServerOptions{.address = test::NetBed::service_v4().to_string()});
        });
        server->file("/f.bin", {.content = test::Content::seeded(file_size, 17)});
        return true;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ThreeNetworks(benchmark::State& state) {
    if (auto why = test::netns_unavailable()) {
        state.SkipWithError(("network namespaces are not available: " + *why).c_str());
        return;
    }
    Bed bed;
    if (!bed.build()) {
        state.SkipWithError("the namespace bed could not be built");
        return;
    }
    test::TempDir dir;
    NetworkLimiters registry;
    double wendaro_secs = 0, aria2c_secs = 0;
    bool ok = true;
    for (auto _ : state) {
        bed.client->run([&] {
            auto usable = usable_interfaces();
            if (!usable) {
                ok = false;
                return;
            }
            auto [routes_tx, routes_rx] = make_watch(build_routes(registry, *usable, Networks{}));
            auto [control_tx, control_rx] = make_watch(JobControl::run);
            Job job;
            job.urls.push_back(*parse_url(bed.server->url("/f.bin")));
            job.dir = dir.path() / "wendaro";
            asio::io_context io;
            const auto t0 = std::chrono::steady_clock::now();
            const bool trace = std::getenv("WENDARO_BENCH_TRACE") != nullptr;
            ProgressSink sink = [&, trace](Snapshot s) {
                if (!trace) return;
                std::string line;
                for (const auto& r : s.routes)
                    line += " " + r.id + " " + std::to_string(r.connections) + "/" + std::to_string(r.target) + " " +
                            std::to_string(static_cast<int>(r.rate / 1000)) + "kB/s";
                std::fprintf(stderr, "%6.2f s %5.1f MiB %6.0f kB/s%s\n", seconds_since(t0),
                             static_cast<double>(s.done) / (1 << 20), s.rate / 1000, line.c_str());
            };
            asio::co_spawn(io, run_download(std::move(job), DownloadOptions{}, routes_rx, control_rx, sink),
                           [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                               if (e || !r || !std::holds_alternative<Completed>(*r)) ok = false;
                           });
            io.run();
            wendaro_secs = seconds_since(t0);

            std::string addrs;
            for (const auto& l : bed.links) addrs += (addrs.empty() ? "" : ",") + l.client_v4.to_string();
            const auto t1 = std::chrono::steady_clock::now();
            auto aria = test::run_command({"aria2c", "--quiet=true", "--multiple-interface=" + addrs, "-x16", "-s16",
                                           "-k1M", "--file-allocation=none", "--allow-overwrite=true",
                                           "-d", (dir.path() / "aria2c").string(), "-o", "f.bin",
                                           bed.server->url("/f.bin")});
            aria2c_secs = seconds_since(t1);
            if (aria.status != 0) {
                state.SkipWithError(("aria2c failed: " + aria.output).c_str());
                ok = false;
            }
        });
    }
    if (!ok) {
        state.SkipWithError("a download failed");
        return;
    }
    const double sum = link_sum_bytes_per_s();
    state.counters["wendaro_ratio"] = static_cast<double>(file_size) / wendaro_secs / sum;
    state.counters["aria2c_ratio"] = static_cast<double>(file_size) / aria2c_secs / sum;
    state.counters["payload_ceiling"] = payload_ceiling;
    state.counters["wendaro_of_ceiling"] = static_cast<double>(file_size) / wendaro_secs / sum / payload_ceiling;
    state.counters["aria2c_of_ceiling"] = static_cast<double>(file_size) / aria2c_secs / sum / payload_ceiling;
    state.counters["wendaro_s"] = wendaro_secs;
    state.counters["aria2c_s"] = aria2c_secs;
}
BENCHMARK(BM_ThreeNetworks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
