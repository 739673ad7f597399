// Whole downloads whose verdict on what limits the speed moves: a disk writer that falls behind,
// and a server that refuses connections for a while and then stops.
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/fast_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

using Verdicts = test::DownloadFixture;

TEST_F(Verdicts, DiskWhileTheWriterFallsBehindItsQueue) {
    const auto content = test::Content::seeded(128 << 20, 41);
    server.file("/f.bin", {.content = content});
    // Each write waits as a slow disk would, until the verdict has been seen; the network on
    // loopback is far faster, so the writer's queue stays full tick after tick.
    std::atomic<bool> slow{true};
    seams.before_disk_write = [&](std::uint64_t, std::size_t) {
        if (slow.load()) std::this_thread::sleep_for(25ms);
    };
    std::uint64_t widest = 0;  // the largest route target before the verdict
    std::optional<std::uint64_t> target_at_verdict;
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading || s.routes.empty()) return;
        if (s.verdict == Verdict::disk && !target_at_verdict) {
            target_at_verdict = s.routes.front().target;
            slow = false;
        }
        if (!target_at_verdict) widest = std::max(widest, s.routes.front().target);
    };
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Completed>(*r));
    ASSERT_TRUE(target_at_verdict.has_value()) << "the verdict never became disk";
    EXPECT_LT(*target_at_verdict, widest);  // the route's target was halved for the disk
    EXPECT_EQ(hash_file(std::get<Completed>(*r).path, HashAlgo::sha256).value(), test::sha256_hex(content));
}

// The server answers 503 beyond 4 connections until the download first reports it refusing, then
// serves every connection. The download's clock runs 8 times faster than real time, so that the
// ceiling's climb from about 4 back to the cap of 32 (one connection per second of cool-down)
// takes a few real seconds; once it is done the download is cancelled.
TEST_F(Verdicts, ServerRefusingUntilTheCeilingHasRecoveredToTheCap) {
    server.set_max_connections(4);
    server.file("/f.bin", {.content = test::Content::seeded(256ull << 20, 42), .rate = 1 << 20});
    test::FastClock clock(8);
    seams.clock = &clock;
    const auto started = std::chrono::steady_clock::now();

    std::optional<std::uint64_t> target_refused;  // the route's target at the first refusal
    Instant refused_at{}, recovered_at{};         // on the download's clock
    std::uint64_t most_after = 0;                 // most connections after the server relented
    std::optional<Snapshot> recovered;
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading || s.routes.empty()) return;
        const RouteStat& route = s.routes.front();
        if (!target_refused) {
            if (s.verdict != Verdict::server_refusing) return;
            target_refused = route.target;
            refused_at = clock.now();
            server.set_max_connections(0);
            return;
        }
        most_after = std::max(most_after, route.connections);
        if (s.verdict != Verdict::server_refusing && !recovered) {
            recovered = s;
            recovered_at = clock.now();
            control.first.send(JobControl::cancel);
        }
        if (std::chrono::steady_clock::now() - started > 30s) control.first.send(JobControl::cancel);
    };
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*r));
    ASSERT_TRUE(target_refused.has_value()) << "the server's refusals never showed";
    EXPECT_LT(*target_refused, 8u);
    ASSERT_TRUE(recovered.has_value()) << "the verdict stayed server_refusing";
    EXPECT_EQ(recovered->routes.front().target, options.connections_per_route);
    EXPECT_GT(most_after, 4u);
    // One more connection per second of cool-down, never a jump back to the cap.
    EXPECT_GE(recovered_at - refused_at, std::chrono::seconds(31 - std::min<std::uint64_t>(31, *target_refused)));
}

}  // namespace
}  // namespace wendaro
