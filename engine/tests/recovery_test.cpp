// Whole downloads against the test server that meet trouble: no network, mirrors, refused
// links, and servers or limits that decide the speed verdict.
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "engine/routes.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256_hex;

// One download on a runtime thread of its own; snapshots are kept and can steer the test.
class Recovery : public test::DownloadFixture {
protected:
    // Hashes the written file with SHA-256, for comparison against the digest of the served
    // content.
    std::string sha256_of(const fs::path& p) { return hash_file(p, HashAlgo::sha256).value(); }
};

// Sending an empty route list leaves the download with no network. On the first
// waiting_for_network snapshot a default route is sent, and exchange ensures it is sent only once.
TEST_F(Recovery, WithoutARouteWaitsForANetworkAndGoesOnWhenOneAppears) {
    auto content = test::Content::seeded(1 << 20, 4);
    server.file("/f.bin", {.content = content});
    routes.first.send({});
    std::atomic<bool> sent{false};
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase == Phase::waiting_for_network && !sent.exchange(true))
            routes.first.send({default_route(test::default_limiters())});
    };
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(test::read_file(out("f.bin")), content.all());
}

// Control is reset to run before each pass, so the previous pass's pause or cancel does not carry
// over. Since no route is ever sent, the server must see no request at all.
TEST_F(Recovery, PauseAndCancelStillWorkWhileWaitingForANetwork) {
    server.file("/f.bin", {.content = test::Content::seeded(1 << 20, 4)});
    routes.first.send({});
    for (JobControl c : {JobControl::pause, JobControl::cancel}) {
        control.first.send(JobControl::run);
        // c is captured by value, so each pass's handler keeps its own control value.
        on_snapshot = [&, c](const Snapshot& s) {
            if (s.phase == Phase::waiting_for_network) control.first.send(c);
        };
        auto r = run(job_for("/f.bin"));
        ASSERT_TRUE(r) << r.error().to_string();
        if (c == JobControl::pause) EXPECT_TRUE(std::holds_alternative<Paused>(*r));
        else EXPECT_TRUE(std::holds_alternative<Cancelled>(*r));
    }
    EXPECT_TRUE(server.requests().empty());
}

// Both URLs announce the same x-checksum-sha256 value, so the mirror must be admitted: a snapshot
// must show two sources, and both paths must receive ranged requests.
TEST_F(Recovery, MirrorWithTheSameAnnouncedDigestIsAdmittedAndSharesTheConnections) {
    auto content = test::Content::seeded(24 << 20, 11);
    const std::string digest(64, 'a');  // announced only; no checksum is verified against it here
    server.file("/main.bin", {.content = content, .headers = {{"x-checksum-sha256", digest}}});
    server.file("/mirror.bin", {.content = content, .headers = {{"x-checksum-sha256", digest}}});
    Job job = job_for_paths({"/main.bin", "/mirror.bin"});
    // The job's checksum is the real content digest, so the finished file must verify against it.
    job.checksum = ChecksumSpec{sha256_hex(content.all()), HashAlgo::sha256};
    auto r = run(std::move(job));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sha256_of(out("main.bin")), sha256_hex(content.all()));
    EXPECT_TRUE(seen([](const Snapshot& s) { return s.sources == 2; }));
    // Leaves out the range headers bytes=0-0, bytes=0- and bytes=1-1, so only the other ranged
    // requests are counted.
    auto ranged = [](const std::vector<test::Request>& rs) {
        return std::count_if(rs.begin(), rs.end(), [](const test::Request& q) {
            const auto* range = q.header("range");
            return range && *range != "bytes=0-0" && *range != "bytes=0-" && *range != "bytes=1-1";
        });
    };
    EXPECT_GT(ranged(server.requests_for("/mirror.bin")), 0);
    EXPECT_GT(ranged(server.requests_for("/main.bin")), 0);
}

TEST_F(Recovery, MirrorsOfAnotherFileOrThatFailAreSkippedWithTheirNotes) {
    auto content = test::Content::seeded(6 << 20, 12);
    std::string other = content.all();
    // For a 6 MiB file the flipped byte is at (6291456 - 4096)/2 + 100 = 3143780.
    other[(other.size() - 4096) / 2 + 100] ^= 0x55;  // only the middle sample differs
    server.file("/main.bin", {.content = content});
    server.file("/other.bin", {.content = test::Content::text(other)});
    auto r = run(job_for_paths({"/main.bin", "/other.bin", "/missing.bin"}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(out("main.bin")), content.all());
    // The notes must list both skips, in this order: the differing file first, then the missing
    // one.
    EXPECT_TRUE(seen([](const Snapshot& s) {
        return s.notes == std::vector<std::string>{"mirror skipped (different file): 127.0.0.1",
                                                   "mirror skipped (server answered 404): 127.0.0.1"};
    }));
    // While downloading, the source count must never differ from 1.
    EXPECT_FALSE(seen([](const Snapshot& s) { return s.sources != 1 && s.phase == Phase::downloading; }));
}

// "/link" redirects to the file's current place, which the test moves.
struct MovingLink {
    // Guards place, which the server's handler reads while a test handler may change it.
    std::mutex mutex;
    std::string place = "/a.bin";

    void move_to(std::string p) {
        std::lock_guard lock(mutex);
        place = std::move(p);
    }
    // Registers /link to answer 302 with the current place. The handler holds a shared_ptr, so the
    // link stays alive as long as the handler.
    static std::shared_ptr<MovingLink> serve(test::TestServer& server) {
        auto link = std::make_shared<MovingLink>();
        server.on("/link", [link](const test::Request&) {
            std::lock_guard lock(link->mutex);
            test::Reply reply;
            reply.status = 302;
            reply.headers = {{"location", link->place}};
            return reply;
        });
        return link;
    }
};

// /a.bin serves the first request on its path, and any request without a range or with bytes=0-.
// Later ranged requests are refused with 403, which moves the link to /b.bin. The download must
// refresh through /link once and finish from /b.bin.
TEST_F(Recovery, ForbiddenLinkIsRefreshedOnceAndTheDownloadGoesOnAtTheNewPlace) {
    auto content = test::Content::seeded(12 << 20, 21);
    auto link = MovingLink::serve(server);
    std::atomic<int> refused{0};
    server.on("/a.bin", [&, link, content](const test::Request& q) {
        const auto* range = q.header("range");
        if (range && *range != "bytes=0-" && q.on_path > 1) {
            // Every worker request here is refused; the link moves on the first refusal.
            link->move_to("/b.bin");
            ++refused;
            test::Reply r;
            r.status = 403;
            return r;
        }
        return test::serve_file({.content = content}, q);
    });
    server.file("/b.bin", {.content = content});
    auto r = run(job_for("/link"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_EQ(sha256_of(std::get<Completed>(*r).path), sha256_hex(content.all()));
    EXPECT_EQ(server.requests_for("/link").size(), 2u);  // the probe and one refresh
    EXPECT_GE(refused.load(), 1);
}

// /link always points back to /a.bin, which refuses every worker range, so each refresh ends in
// another refusal. The download must fail with link_expired.
TEST_F(Recovery, LinkRefusedAgainAfterThreeRefreshesWithinAMinuteExpires) {
    auto content = test::Content::seeded(12 << 20, 22);
    server.redirect("/link", "/a.bin");
    server.on("/a.bin", [content](const test::Request& q) {
        const auto* range = q.header("range");
        if (range && *range != "bytes=0-" && *range != "bytes=0-0" && *range != "bytes=1-1") {
            test::Reply r;
            r.status = 403;
            return r;
        }
        return test::serve_file({.content = content}, q);
    });
    auto r = run(job_for("/link"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::link_expired);
    EXPECT_EQ(r.error().to_string(), "the link expired and could not be refreshed");
    EXPECT_EQ(server.requests_for("/link").size(), 4u);  // the probe and three refreshes
}

// After the first request, /a.bin answers 404 and the link moves to an 11 MiB file instead of the
// 12 MiB one, so the refresh must fail with file_changed.
TEST_F(Recovery, RefreshThatShowsAnotherSizeFailsWithFileChanged) {
    auto content = test::Content::seeded(12 << 20, 23);
    auto link = MovingLink::serve(server);
    server.on("/a.bin", [link, content](const test::Request& q) {
        if (q.on_path > 1) {
            link->move_to("/smaller.bin");
            test::Reply r;
            r.status = 404;
            return r;
        }
        return test::serve_file({.content = content}, q);
    });
    server.file("/smaller.bin", {.content = test::Content::seeded(11 << 20, 23)});
    auto r = run(job_for("/link"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineErrorKind::file_changed);
}

// The server ignores Range headers and is rate-limited, so the verdict must be
// server_single_stream and never network.
TEST_F(Recovery, VerdictServerSingleStreamWithoutRanges) {
    server.file("/f.bin",
                {.content = test::Content::seeded(4 << 20, 31), .ranges = test::RangeMode::ignore, .rate = 8 << 20});
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(verdict_seen(Verdict::server_single_stream));
    EXPECT_FALSE(verdict_seen(Verdict::network));
}

// A global limiter of 2 << 20 is set for the whole download, which must give the user_limit
// verdict.
TEST_F(Recovery, VerdictUserLimitUnderAGlobalLimit) {
    server.file("/f.bin", {.content = test::Content::seeded(3 << 20, 32)});
    options.limiter = std::make_shared<Limiter>(2 << 20);
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(verdict_seen(Verdict::user_limit));
}

// Each connection is rate-limited, and the download starts with two connections.
TEST_F(Recovery, VerdictServerPerConnectionWhenEachConnectionIsCapped) {
    server.file("/f.bin", {.content = test::Content::seeded(40 << 20, 33), .rate = 1 << 20});
    options.initial_connections = 2;
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(verdict_seen(Verdict::server_per_connection));
}

// Built without the fixture because the server needs max_connections = 4. The test sets up its own
// routes, control watch and snapshot list.
TEST(RecoveryVerdict, ServerRefusingBeyondFourConnections) {
    test::TempDir dir;
    test::TestServer server(test::ServerOptions{.max_connections = 4});
    auto content = test::Content::seeded(40 << 20, 34);
    server.file("/f.bin", {.content = content, .rate = 2 << 20});
    // The route watch starts with a default route, so the download has a network at once.
    auto [routes_tx, routes_rx] = make_watch(std::vector<Route>{default_route(test::default_limiters())});
    auto [control_tx, control_rx] = make_watch(JobControl::run);
    std::vector<Snapshot> snapshots;
    Job job;
    job.urls.push_back(*parse_url(server.url("/f.bin")));
    job.dir = dir.path();
    auto r = test::run_download_to_end(std::move(job), test::download_options(), routes_rx, control_rx,
                                       [&](Snapshot s) { snapshots.push_back(std::move(s)); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(dir.path() / "f.bin"), content.all());
    auto refusing = std::find_if(snapshots.begin(), snapshots.end(),
                                 [](const Snapshot& s) { return s.verdict == Verdict::server_refusing; });
    ASSERT_NE(refusing, snapshots.end());
    EXPECT_LE(server.most_concurrent(), 5u + 8u);  // refused ones are answered and closed at once
}

TEST_F(Recovery, VerdictNetworkOtherwiseWithAFullBlockMap) {
    server.file("/f.bin", {.content = test::Content::seeded(16 << 20, 35)});
    std::atomic<bool> map_ok{true};
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase == Phase::downloading && s.map.size() != 256) map_ok = false;
        // !(s.rate > 1.0) also fails for a NaN rate, so any estimate must come with a real rate
        // above 1.
        if (s.eta_secs && !(s.rate > 1.0)) map_ok = false;
    };
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(map_ok.load());
    EXPECT_TRUE(verdict_seen(Verdict::network));
}

}  // namespace
}  // namespace wendaro
