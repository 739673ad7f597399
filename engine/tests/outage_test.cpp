#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "engine/journal.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/fast_clock.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Whole downloads whose connections all fail at once: the server goes away and comes back, or
// resets every connection.
using Outage = test::DownloadFixture;

struct Fault {
    const char* name;
    std::chrono::milliseconds down;  // 0: every connection is reset once, the server stays
};

TEST_F(Outage, EveryConnectionFailingAtOnceIsRetriedAndTheDownloadCompletes) {
    const Fault faults[] = {{"reset", 0ms}, {"down 10 s", 10s}};
    int n = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const std::string path = "/o" + std::to_string(n++) + ".bin";
        auto content = test::Content::seeded(96 << 20, 70 + n);
        server.file(path, {.content = content, .rate = 2'000'000});
        snapshots.clear();

        std::mutex m;
        std::condition_variable cv;
        std::uint64_t done = 0;
        bool back = false;
        SteadyTime back_at{};
        std::optional<SteadyTime> flowing_at;  // first new bytes after the server came back
        std::uint64_t done_at_back = 0;
        on_snapshot = [&](const Snapshot& s) {
            if (s.phase != Phase::downloading) return;
            std::lock_guard lock(m);
            done = s.done;
            if (back && !flowing_at && s.done > done_at_back) flowing_at = std::chrono::steady_clock::now();
            cv.notify_all();
        };
        std::thread fault([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done >= (16u << 20); });
            lock.unlock();
            if (f.down == 0ms) {
                server.reset_connections();
            } else {
                server.go_down();
                std::this_thread::sleep_for(f.down);
                server.come_back();
            }
            lock.lock();
            back = true;
            back_at = std::chrono::steady_clock::now();
            done_at_back = done;
            // A download that never carries bytes again is paused after a minute, so the test ends.
            if (!cv.wait_for(lock, 60s, [&] { return flowing_at.has_value(); })) control.first.send(JobControl::pause);
        });
        auto r = run(job_for(path));
        fault.join();
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(std::holds_alternative<Completed>(*r)) << "the download stalled and was paused";
        ASSERT_TRUE(flowing_at);
        EXPECT_LT(*flowing_at - back_at, 20s);
        auto digest = hash_file(out(path.substr(1)), HashAlgo::sha256);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, test::sha256_hex(content));
    }
}

// The process runs out of descriptors for a while (a low hard limit, other programs' files):
// the connections that cannot open fail and are tried again, and once descriptors free the
// download completes. The limit is lowered from a snapshot and given back 2 s later.
TEST_F(Outage, RunningOutOfDescriptorsForAWhileIsRetriedAndTheDownloadCompletes) {
    auto content = test::Content::seeded(64 << 20, 95);
    server.file("/fd.bin", {.content = content, .rate = 2'000'000});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::atomic<bool> lowered = false;
    std::thread restorer;
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading || s.done < (8u << 20) || lowered.exchange(true)) return;
        // A new descriptor takes the lowest free number, and none at or above the limit: the
        // first numbers are the test's own, taken at its start, so no new one opens.
        rlimit low = saved;
        low.rlim_cur = 12;
        ::setrlimit(RLIMIT_NOFILE, &low);
        server.reset_connections();
        restorer = std::thread([&] {
            std::this_thread::sleep_for(2s);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        });
    };
    auto r = run(job_for("/fd.bin"));
    if (restorer.joinable()) restorer.join();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(lowered);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_EQ(test::sha256_hex(test::read_file(out("fd.bin"))), test::sha256_hex(content));
}

// The process has no descriptor to spare as a fresh download starts: its first journal cannot
// be written. The download goes on as after a later save that met the same lack, and writes
// its journal once descriptors free. The limit is lowered as that first write begins (below
// every descriptor open, so none opens) and given back 500 ms later.
TEST_F(Outage, RunningOutOfDescriptorsAtTheFirstJournalIsRetriedAndTheDownloadCompletes) {
    auto content = test::Content::seeded(8 << 20, 96);
    server.file("/fd0.bin", {.content = content, .rate = 1 << 20});
    const std::filesystem::path journal = out("fd0.bin.wendaro-journal");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::atomic<int> writes = 0;
    std::thread restorer;
    seams.write_journal = [&](const std::filesystem::path& path, const Journal& j) {
        if (writes++ == 0) {
            rlimit low = saved;
            low.rlim_cur = 3;
            ::setrlimit(RLIMIT_NOFILE, &low);
            restorer = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                ::setrlimit(RLIMIT_NOFILE, &saved);
            });
        }
        return write_journal(path, j);
    };
    bool journal_seen = false;  // a journal of flushed bytes while the download ran
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading || journal_seen) return;
        auto read = read_journal(journal);
        journal_seen = read && !read->done.empty();
    };
    auto r = run(job_for("/fd0.bin"));
    if (restorer.joinable()) restorer.join();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GE(writes.load(), 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_TRUE(journal_seen);
    EXPECT_EQ(test::sha256_hex(test::read_file(out("fd0.bin"))), test::sha256_hex(content));
}

// A server without ranges whose every answer is cut at the same byte: each try fetches the same
// bytes again and fails where the last did, so each counts as a repeat and the wait before the
// next grows (1, 2, 4, 8, then 15 s). The download's clock runs 20 times faster than real time;
// it is paused after 60 s of it.
TEST_F(Outage, AnAnswerCutAtTheSameByteEveryTimeBacksOffFurtherEachTime) {
    const std::uint64_t cut = 512 << 10;
    test::FileSpec file{
        .content = test::Content::seeded(2 << 20, 90), .ranges = test::RangeMode::ignore, .close_after = cut};
    server.file("/cut.bin", file);
    test::FastClock clock(20);
    seams.clock = &clock;
    const Instant started = clock.now();
    on_snapshot = [&](const Snapshot&) {
        if (clock.now() - started > 60s) control.first.send(JobControl::pause);
    };
    auto r = run(job_for("/cut.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Paused>(*r));
    // Tries at about 0, 1, 3, 7, 15, 30 and 45 s; one every second or so if the failures were
    // not counted as repeats.
    const std::size_t tries = server.requests_for("/cut.bin").size();
    EXPECT_GE(tries, 5u);
    EXPECT_LE(tries, 12u);
}

}  // namespace
}  // namespace wendaro
