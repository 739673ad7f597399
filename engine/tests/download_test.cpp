/*
 * Tests run_download end to end through DownloadFixture. Each test sets up the test server's files
 * or handlers and adjusts options and seams: free space, disk and journal writes, suspend time and
 * worker start. Some tests steer the job through the control watch from on_snapshot. The test then
 * runs the job and checks three things: the Outcome or EngineError, the files left in the output
 * folder, and the requests the server recorded. A partial download is "<name>.wendaro" beside
 * "<name>.wendaro-journal", whose done ranges list the bytes already on disk. Several tests plant
 * such a pair by hand to drive resuming. Tests that need a tmpfs mount or a second account skip
 * themselves when the machine cannot provide one.
 */
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "engine/journal.hpp"
#include "platform/os/files.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/reports.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace wendaro {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256_hex;

// One download against the test server, on one runtime thread, with hooks on every snapshot.
using DownloadTest = test::DownloadFixture;

TEST_F(DownloadTest, SmallFreshFileNeedsOneRequestAndLandsUnderItsName) {
    // 3 << 20 is 3 MiB, a size the engine fetches entirely on the probe's own connection.
    auto content = test::Content::seeded(3 << 20, 7);
    server.file("/f.bin", {.content = content});
    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    auto* done = std::get_if<Completed>(&*r);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, out("f.bin"));
    EXPECT_EQ(done->size, content.size);
    EXPECT_EQ(test::read_file(done->path), content.all());
    EXPECT_EQ(server.requests_for("/f.bin").size(), 1u);  // the worker continued the probe's answer
    // Neither the journal nor the partial file may outlive a completed download.
    EXPECT_FALSE(fs::exists(out("f.bin.wendaro-journal")));
    EXPECT_FALSE(fs::exists(out("f.bin.wendaro")));
}

// At 100 MiB the probe asks for "bytes=0-". The test then requires at least one more request, and
// every later request must use a different connection from the probe's. So the probe's connection
// is not reused, and its answer is not continued.
TEST_F(DownloadTest, LargeFileClosesTheProbeAnswerAndFetchesEveryByteAnew) {
    auto content = test::Content::seeded(100 << 20, 9);
    server.file("/big.bin", {.content = content});
    auto r = run(job_for("/big.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    // The file is compared by digest rather than read into memory, because it is 100 MiB.
    auto digest = hash_file(out("big.bin"), HashAlgo::sha256);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex(content));
    auto requests = server.requests_for("/big.bin");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(*requests[0].header("range"), "bytes=0-");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i].connection, requests[0].connection);
}

// Checks that a resume trusts the journal: the partial file is reused, and no byte the journal
// lists as done is asked for again.
TEST_F(DownloadTest, ResumeProbesKeepsTheFileAndFetchesOnlyTheGaps) {
    const std::uint64_t size = 8 << 20;
    auto content = test::Content::seeded(size, 3);
    server.file("/r.bin", {.content = content, .etag = std::string("\"v1\"")});
    fs::create_directories(dir.path() / "out");
    // A partial file whose first 2 MiB are on disk, as a journal says.
    std::string partial(size, '\0');
    // Only the first 2 MiB hold true bytes and the rest stays zero. If the engine trusted more
    // than the journal lists, the byte comparison below would fail.
    partial.replace(0, 2 << 20, content.slice(0, 2 << 20));
    test::write_file(out("r.bin.wendaro"), partial);
    Journal j;
    j.urls = {server.url("/r.bin")};
    j.size = size;
    // The etag matches the one the server sends, so the journal stays valid against the file.
    j.etag = "\"v1\"";
    j.file_name = "r.bin";
    j.done.insert(0, 2 << 20);
    ASSERT_TRUE(write_journal(out("r.bin.wendaro-journal"), j));

    auto r = run(job_for("/r.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(out("r.bin")), content.all());
    auto requests = server.requests_for("/r.bin");
    ASSERT_FALSE(requests.empty());
    // A resume probes with the one-byte range "bytes=0-0" instead of the open-ended "bytes=0-"
    // used for a fresh start.
    EXPECT_EQ(*requests[0].header("range"), "bytes=0-0");  // the full probe
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::string* range = requests[i].header("range");
        ASSERT_TRUE(range);
        if (*range == "bytes=1-1") continue;  // the probe's entity-tag confirmation
        // substr(6) skips the six characters of "bytes=". Every remaining request must start at or
        // above 2 MiB (2097152), which is where the journaled bytes end.
        std::uint64_t start = std::stoull(range->substr(6));
        EXPECT_GE(start, 2u << 20) << *range;
    }
}

// With ranges ignored, a paused download cannot be resumed. The test expects three things: no
// journal is ever written, pausing deletes the partial file, and a note and verdict explain the
// single stream.
TEST_F(DownloadTest, ServerWithoutRangesRunsOneConnectionKeepsNoJournalAndPauseDeletesThePartialFile) {
    auto content = test::Content::seeded(4 << 20, 5);
    // The rate of 1 MiB/s keeps the 4 MiB download running long enough for the first snapshot with
    // data to arrive.
    server.file("/n.bin", {.content = content, .ranges = test::RangeMode::ignore, .rate = 1 << 20});
    bool journal_seen = false;
    on_snapshot = [&](const Snapshot& s) {
        // Checked on every snapshot, so a journal that exists at any point during the run fails
        // the test, not only one left at the end.
        journal_seen = journal_seen || fs::exists(out("n.bin.wendaro-journal"));
        // Pauses as soon as any byte has arrived.
        if (s.phase == Phase::downloading && s.done > 0) control.first.send(JobControl::pause);
    };
    auto r = run(job_for("/n.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Paused>(*r));
    EXPECT_FALSE(journal_seen);
    EXPECT_FALSE(fs::exists(out("n.bin.wendaro")));
    // Only one request is expected: there is no second connection and no retry after the pause.
    EXPECT_EQ(server.requests_for("/n.bin").size(), 1u);  // the probe's answer, continued
    ASSERT_TRUE(downloading_seen());
    auto note = std::find_if(snapshots.begin(), snapshots.end(), [](const Snapshot& s) { return !s.notes.empty(); });
    ASSERT_NE(note, snapshots.end());
    EXPECT_EQ(note->notes.front(), "server does not support resuming; using one connection");
    EXPECT_EQ(snapshots.back().verdict, Verdict::server_single_stream);
}

// The server sends no Content-Length and closes the connection to end the body. The engine must
// take the size from the bytes it actually received, here 300000.
TEST_F(DownloadTest, UnknownSizeCompletesWithTheSizeFound) {
    const std::string body(300000, 'u');
    server.on("/u", [body](const test::Request&) {
        test::Reply reply;
        reply.body = test::Content::text(body);
        reply.content_length = false;
        reply.close = true;
        return reply;
    });
    auto r = run(job_for("/u", "u.txt"));
    ASSERT_TRUE(r) << r.error().to_string();
    auto* done = std::get_if<Completed>(&*r);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->size, body.size());
    EXPECT_EQ(test::read_file(done->path), body);
}

TEST_F(DownloadTest, NotEnoughFreeSpaceFailsBeforeAnyFileIsWritten) {
    server.file("/s.bin", {.content = test::Content::seeded(100)});
    // Reports 99 bytes free for a 100-byte file. The check must fail before any disk write, naming
    // both the needed and the available bytes.
    seams.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(99); };
    auto r = run(job_for("/s.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::no_space(100, 99));
    EXPECT_FALSE(fs::exists(out("s.bin.wendaro")));
}

// A read-only folder must fail with EROFS whether its free space would be too small or large
// enough for the file. The error must never read as a lack of space.
TEST_F(DownloadTest, AReadOnlyFolderFailsWithTheSystemsErrorWhateverItsFreeSpace) {
    server.file("/ro.bin", {.content = test::Content::seeded(1 << 20, 13)});
    // Too small for the file, and large enough: the free space of a read-only volume says nothing.
    for (const std::size_t bytes : {std::size_t{16} << 10, std::size_t{8} << 20}) {
        test::SmallVolume volume(dir.path() / ("read-only-" + std::to_string(bytes)), bytes);
        // GTEST_SKIP ends the whole test, including the second volume size.
        if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        ASSERT_TRUE(volume.make_read_only());
        Job job = job_for("/ro.bin");
        job.dir = volume.path();
        auto r = run(job);
        ASSERT_FALSE(r) << bytes;
        EXPECT_EQ(r.error().to_string(), "disk: " + os_error_text(EROFS)) << bytes;
        // Nothing may be created on the read-only volume, not even an empty partial file.
        EXPECT_TRUE(fs::is_empty(volume.path())) << bytes;
    }
}

// Cancel is a successful Outcome, unlike a failure, and it removes both the partial file and its
// journal.
TEST_F(DownloadTest, CancelDeletesThePartialFileAndTheJournal) {
    // The rate of 2 MiB/s keeps 16 MiB downloading long enough for the cancel to land
    // mid-transfer.
    server.file("/c.bin", {.content = test::Content::seeded(16 << 20), .rate = 2 << 20});
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase == Phase::downloading && s.done > 0) control.first.send(JobControl::cancel);
    };
    auto r = run(job_for("/c.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*r));
    EXPECT_FALSE(fs::exists(out("c.bin.wendaro")));
    EXPECT_FALSE(fs::exists(out("c.bin.wendaro-journal")));
}

// After a pause, every range in the journal must already be on disk with the right bytes. A second
// run must then finish the file from that journal.
TEST_F(DownloadTest, PauseWritesAJournalOfFlushedBytesAndTheNextRunResumesFromIt) {
    const std::uint64_t size = 16 << 20;
    auto content = test::Content::seeded(size, 11);
    server.file("/p.bin", {.content = content, .rate = 4 << 20});
    on_snapshot = [&](const Snapshot& s) {
        // Waiting for at least 1 MiB gives the journal some flushed ranges to list.
        if (s.phase == Phase::downloading && s.done >= (1 << 20)) control.first.send(JobControl::pause);
    };
    auto r = run(job_for("/p.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Paused>(*r));
    auto journal = read_journal(out("p.bin.wendaro-journal"));
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->done.empty());
    const std::string partial = test::read_file(out("p.bin.wendaro"));
    // Compares each journaled range against the true content, so a journal that listed bytes not
    // yet flushed would be caught.
    for (const auto& range : journal->done.ranges)
        EXPECT_EQ(partial.substr(range.start, range.size()), content.slice(range.start, range.size()));

    // Resumed: only what the journal lacks is asked for again.
    on_snapshot = nullptr;
    // The old watch still says pause. Without a fresh one set to run, the second run would pause
    // at once.
    control = make_watch(JobControl::run);
    auto again = run(job_for("/p.bin"));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(test::read_file(out("p.bin")), content.all());
}

// Cancelling while the probe is still retrying must still delete the partial file and journal that
// a previous run left behind.
TEST_F(DownloadTest, CancelBeforeTheMainLoopStillDeletesAResumedDownloadsFiles) {
    // A constant 503 makes every probe round fail, so the job stays in the retry phase until
    // cancelled.
    server.status("/m.bin", 503);  // every probe round fails and is retried
    fs::create_directories(dir.path() / "out");
    test::write_file(out("m.bin.wendaro"), std::string(1000, 'x'));
    Journal j;
    j.urls = {server.url("/m.bin")};
    // The journal claims a 1000-byte file with its first 500 bytes done, which matches the
    // 1000-byte partial written above.
    j.size = 1000;
    j.file_name = "m.bin";
    j.done.insert(0, 500);
    ASSERT_TRUE(write_journal(out("m.bin.wendaro-journal"), j));
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase == Phase::retrying) control.first.send(JobControl::cancel);
    };
    auto r = run(job_for("/m.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*r));
    EXPECT_FALSE(fs::exists(out("m.bin.wendaro")));
    EXPECT_FALSE(fs::exists(out("m.bin.wendaro-journal")));
}

// Running out of disk mid-download is an error, but the bytes already fetched are kept: the
// partial file and the journal both stay for a later resume.
TEST_F(DownloadTest, FullDiskFailsWithTheDiskErrorAndKeepsThePartialFileAndJournal) {
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    // mount is run through the shell, and a non-zero exit means the mount could not be made,
    // usually for lack of root.
    if (::system(("mount -t tmpfs -o size=4m tmpfs " + small.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    server.file("/d.bin", {.content = test::Content::seeded(16 << 20, 6)});
    // An empty optional means the free space is unknown, so the up-front check cannot reject the
    // 16 MiB file. The 4 MiB tmpfs is left to fail the writes with ENOSPC.
    seams.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };  // cannot tell
    Job job = job_for("/d.bin");
    job.dir = small;
    auto r = run(job);
    // Existence is recorded before unmounting, because the unmount discards the tmpfs contents.
    // The unmount also comes before the asserts, so a failed assert does not leave the mount
    // behind.
    const bool partial_kept = fs::exists(small / "d.bin.wendaro");
    const bool journal_kept = fs::exists(small / "d.bin.wendaro-journal");
    (void)::system(("umount " + small.string()).c_str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "disk: " + os_error_text(ENOSPC));
    EXPECT_TRUE(partial_kept);
    EXPECT_TRUE(journal_kept);
}

// After a disk-full failure, a second run must finish with free space for just the bytes the file
// still lacks plus room for its journal. It must not demand room for the whole file again.
TEST_F(DownloadTest, AFullDiskFreedByJustWhatTheFileStillLacksLetsTheDownloadThatFilledItFinish) {
    const std::uint64_t size = 8 << 20;
    test::SmallVolume volume(dir.path() / "small", 16 << 20);
    if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const auto content = test::Content::seeded(size, 41);
    server.file("/full.bin", {.content = content, .etag = std::string("\"f1\"")});
    const fs::path filler = volume.path() / "filler";
    const fs::path partial = volume.path() / "full.bin.wendaro";
    // After the first pieces, something else takes all but 200 KiB of the volume: the next
    // piece is cut short, its first bytes in the file but in no journal.
    std::atomic<int> writes = 0;
    seams.before_disk_write = [&](std::uint64_t, std::size_t) {
        // Only the fourth disk write triggers the filler, so some pieces have already landed and
        // been journaled.
        if (++writes != 4) return;
        const std::uint64_t free = free_space(volume.path()).value_or(0);
        // Leaves 200 KiB free, so the next piece is written in part before ENOSPC stops it.
        test::write_file(filler, std::string(free - (200 << 10), 'f'));
    };
    Job job = job_for("/full.bin");
    job.dir = volume.path();
    job.shown_name = "full.bin";
    auto r = run(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "disk: " + os_error_text(ENOSPC));
    auto journal = read_journal(volume.path() / "full.bin.wendaro-journal");
    ASSERT_TRUE(journal);
    struct stat st {};
    ASSERT_EQ(::stat(partial.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so held is the disk space the partial file actually
    // occupies. This is more than the journal lists, because of the piece that was cut short.
    const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    ASSERT_GT(held, journal->done.total() + (64 << 10)) << "the file holds more than its journal lists";

    // Room for what the file still lacks, and 64 KiB for its journal.
    fs::remove(filler);
    // For example, if held were 3 MiB, wanted would be 8 MiB − 3 MiB + 64 KiB = 5 MiB + 64 KiB. A
    // check that asked for the full 8 MiB free could not pass.
    const std::uint64_t wanted = size - held + (64 << 10);
    test::write_file(filler, std::string(free_space(volume.path()).value() - wanted, 'f'));
    // Confirms that the volume now really offers no more than the computed allowance.
    ASSERT_LE(free_space(volume.path()).value(), wanted);
    // Clears the hook, so the second run does not refill the volume.
    seams.before_disk_write = {};
    auto again = run(job);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(std::get<Completed>(*again).path, volume.path() / "full.bin");
    EXPECT_EQ(test::read_file(volume.path() / "full.bin"), content.all());
}

// When the folder is writable by other accounts, files another account planted there must be
// neither resumed nor overwritten. The download goes to a fresh numbered name and is owned by the
// running user.
TEST_F(DownloadTest, AFolderOthersMayWriteNeverLetsAnotherAccountPlantTheFile) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    const std::uint64_t size = 2 << 20;
    const auto content = test::Content::seeded(size, 43);
    server.file("/p.bin", {.content = content, .etag = std::string("\"p1\"")});
    // Shared with every account (with or without the sticky bit): another account plants a
    // partial file anyone may write and a journal that lists every byte as done.
    for (const unsigned mode : {01777u, 0777u}) {
        const fs::path shared = out("shared-" + std::to_string(mode));
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        const std::string planted(size, 'A');
        test::write_file(shared / "p.bin.wendaro", planted);
        Journal lie;
        lie.urls = {server.url("/p.bin")};
        lie.size = size;
        lie.etag = "\"p1\"";
        lie.file_name = "p.bin";
        // The planted journal claims the whole file is done and carries the server's etag, so by
        // content alone it would pass as complete.
        lie.done.insert(0, size);
        test::write_file(shared / "p.bin.wendaro-journal", journal_to_json(lie));
        for (const char* name : {"p.bin.wendaro", "p.bin.wendaro-journal"}) {
            // Ownership goes to the other account and both files become world-writable. This is
            // what marks them as not the user's own.
            ASSERT_EQ(::chown((shared / name).c_str(), other.uid(), other.gid()), 0);
            ASSERT_EQ(::chmod((shared / name).c_str(), 0666), 0);
        }
        Job job = job_for("/p.bin");
        job.dir = shared;
        job.shown_name = "p.bin";
        auto r = run(job);
        ASSERT_TRUE(r) << r.error().to_string();
        const fs::path got = std::get<Completed>(*r).path;
        // "p (1).bin" means the engine neither used the planted partial nor took the base name it
        // would have been moved to.
        EXPECT_EQ(got, shared / "p (1).bin") << mode;
        EXPECT_EQ(test::read_file(got), content.all()) << mode;
        struct stat st {};
        ASSERT_EQ(::stat(got.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << mode << ": the file is the user's own";
        EXPECT_EQ(test::read_file(shared / "p.bin.wendaro"), planted) << mode << ": the planted files stay";
        // The base name stays free because the planted partial is never moved into place.
        EXPECT_FALSE(fs::exists(shared / "p.bin")) << mode;
    }
}

// Simulates a stop right after a completed download, before its journal is deleted. The next start
// must recognise the file as finished, return the same Completed and fetch nothing, for ranged,
// single-stream and unknown-size downloads alike.
TEST_F(DownloadTest, AStopBetweenTheMoveIntoPlaceAndItsRecordFindsTheFileCompleteAtTheNextStart) {
    const std::uint64_t size = 6 << 20;
    const auto content = test::Content::seeded(size, 47);
    server.file("/w.bin", {.content = content, .etag = std::string("\"w1\""), .rate = 8 << 20});
    // One stream keeps no journal while it runs, but the same one at the end.
    server.file("/one.bin", {.content = content, .ranges = test::RangeMode::ignore});
    server.on("/open.bin", [&](const test::Request&) {
        test::Reply reply;
        reply.body = content;
        reply.content_length = false;
        reply.close = true;
        return reply;
    });
    struct Case {
        const char* what;
        std::string name;
        bool name_taken;  // a file takes the name meanwhile: moved under the next one
    };
    const Case cases[] = {
        {"ranges", "w.bin", false},
        {"ranges, name taken", "w.bin", true},
        {"no ranges", "one.bin", false},
        {"unknown size, name taken", "open.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the output folder, so each case starts without files from the previous one.
        fs::remove_all(out(""));
        // Strips the four characters of ".bin", for example "w.bin" becomes "w", to build names
        // like "w (1).bin".
        const std::string numbered = c.name.substr(0, c.name.size() - 4);
        // Runs the job to its end as a program that stops before it records the outcome: the
        // journal the outcome names is not deleted.
        auto run_unrecorded = [&](Job job) {
            ProgressSink sink = [&](Snapshot s) {
                // Creates the wanted name once during downloading, so the final move has to fall
                // back to the next numbered name.
                if (c.name_taken && s.phase == Phase::downloading && !fs::exists(out(c.name)))
                    test::write_file(out(c.name), "mine");
            };
            asio::io_context io;
            std::optional<Result<Outcome, EngineError>> got;
            asio::co_spawn(io, run_download(std::move(job), options, routes.second, control.second, sink, seams),
                           [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                               // Rethrows an exception escaping the coroutine, so it fails the
                               // test instead of vanishing in the completion handler.
                               if (e) std::rethrow_exception(e);
                               got = std::move(r);
                           });
            io.run();
            return std::move(*got);
        };
        Job job = job_for("/" + c.name);
        job.shown_name = c.name;
        auto first = run_unrecorded(job);
        ASSERT_TRUE(first) << first.error().to_string();
        const Completed done = std::get<Completed>(*first);
        EXPECT_EQ(done.path, out(c.name_taken ? numbered + " (1).bin" : c.name));
        // The journal keeps the name the download started under, even when the file itself ended
        // up under a numbered name.
        EXPECT_EQ(done.journal, out(c.name + ".wendaro-journal"));
        // The journal was written after the last flush: a stop while the file was hashed or
        // moved would not fetch a byte again.
        auto journal = read_journal(done.journal);
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->size, std::optional(size));
        EXPECT_EQ(journal->done.gaps(size), RangeSet{});
        // The journal records the name the file actually got, which lets the next start find a
        // numbered file.
        EXPECT_EQ(journal->file_name, done.path.filename().string());

        // Takes the request count before the second run, so any request the rerun makes would show
        // up as a difference.
        const std::size_t asked = server.requests().size();
        auto again = run_unrecorded(job);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(std::get<Completed>(*again), done);
        EXPECT_EQ(server.requests().size(), asked) << "nothing fetched again";
        EXPECT_EQ(test::read_file(done.path), content.all());
        // A rerun that did not recognise the finished file would have saved one more numbered
        // copy.
        EXPECT_FALSE(fs::exists(out(numbered + (c.name_taken ? " (2).bin" : " (1).bin"))));
    }
}

// A matching checksum moves the file into place after a verifying phase. A mismatch fails with
// both digests and leaves no file, partial file or journal.
TEST_F(DownloadTest, ChecksumMatchRenamesAndMismatchDeletes) {
    auto content = test::Content::seeded(1 << 20, 2);
    server.file("/k.bin", {.content = content});
    Job good = job_for("/k.bin");
    good.checksum = ChecksumSpec{sha256_hex(content), HashAlgo::sha256};
    auto r = run(good);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(fs::exists(out("k.bin")));
    EXPECT_TRUE(
        std::any_of(snapshots.begin(), snapshots.end(), [](const Snapshot& s) { return s.phase == Phase::verifying; }));

    Job bad = job_for("/k.bin", "k2.bin");
    // A digest that differs from the content's, so verification has to fail.
    bad.checksum = ChecksumSpec{std::string(64, '0'), HashAlgo::sha256};
    auto failed = run(bad);
    ASSERT_FALSE(failed);
    // The error carries the expected digest first and the computed one second.
    EXPECT_EQ(failed.error(), EngineError::checksum_mismatch(std::string(64, '0'), sha256_hex(content)));
    EXPECT_FALSE(fs::exists(out("k2.bin")));
    EXPECT_FALSE(fs::exists(out("k2.bin.wendaro")));
    EXPECT_FALSE(fs::exists(out("k2.bin.wendaro-journal")));
}

// If another file takes the name before the move, the download goes under "t (1).bin" and the
// other file is left untouched.
TEST_F(DownloadTest, NameTakenAtTheEndSavesUnderTheNextFreeName) {
    auto content = test::Content::seeded(6 << 20, 4);
    server.file("/t.bin", {.content = content, .rate = 8 << 20});
    on_snapshot = [&](const Snapshot& s) {
        // Writes "mine" only while t.bin is absent, so the file appears once during downloading
        // and is not rewritten.
        if (s.phase == Phase::downloading && !fs::exists(out("t.bin"))) test::write_file(out("t.bin"), "mine");
    };
    auto r = run(job_for("/t.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(std::get<Completed>(*r).path, out("t (1).bin"));
    EXPECT_EQ(test::read_file(out("t.bin")), "mine");
    EXPECT_EQ(test::read_file(out("t (1).bin")), content.all());
}

// Reporting a minute of suspend must make the engine restart its connections. A journal save that
// merely takes 1.5 s must not be treated as a suspend.
TEST_F(DownloadTest, SuspendRestartsConnectionsAndSkipsItsSnapshotButASlowJournalSaveDoesNot) {
    // Large enough that the download still runs at the tick after the one that saw 4 MiB.
    auto content = test::Content::seeded(48 << 20, 8);
    server.file("/z.bin", {.content = content, .rate = 6 << 20});
    std::atomic<long long> suspended_s{0};
    // The seam reports the suspended time, which the test changes mid-run through the atomic.
    seams.suspended = [&] { return Duration(std::chrono::seconds(suspended_s.load())); };
    std::atomic<int> journal_writes = 0;
    seams.write_journal = [&](const fs::path& p, const Journal& j) {
        // A slow save: the disk is slow, but the machine did not sleep.
        if (++journal_writes == 2) std::this_thread::sleep_for(1500ms);
        return write_journal(p, j);
    };
    std::size_t downloading_before = 0;
    bool slept = false;
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading) return;
        if (!slept && s.done >= (4 << 20)) {
            slept = true;
            downloading_before = server.requests_for("/z.bin").size();
            // From here on, every call to the seam reports 60 s. The tick after this snapshot is
            // the one that sees the suspend.
            suspended_s = 60;  // the next tick sees a minute of suspend
        }
    };
    auto r = run(job_for("/z.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(out("z.bin")), content.all());
    ASSERT_TRUE(slept);
    // The aborted connections were replaced by new requests.
    EXPECT_GT(server.requests_for("/z.bin").size(), downloading_before);
    EXPECT_GE(journal_writes, 2);
}

// Ticks must keep reporting while a journal write is stalled, so the save cannot be running on the
// path that produces ticks.
TEST_F(DownloadTest, ASlowJournalSaveDoesNotHoldUpTheTicks) {
    auto content = test::Content::seeded(16 << 20, 31);
    server.file("/s.bin", {.content = content, .rate = 2 << 20});
    // 16 MiB over two connections at the 2 MiB/s rate gives the four seconds.
    options.max_connections = 2;  // about four seconds of download
    // The loop's first save holds its journal write until three ticks have reported meanwhile;
    // the time-out only ends the wait when they never come.
    std::mutex m;
    std::condition_variable ticked;
    bool holding = false;
    int ticks_while_held = 0;
    bool timed_out = false;
    std::atomic<int> writes = 0;
    seams.write_journal = [&](const fs::path& p, const Journal& j) {
        if (++writes == 2) {
            std::unique_lock lock(m);
            holding = true;
            // Blocks the journal write until three downloading ticks have been counted while it is
            // held. If ticks depended on this write, the wait would run out its 10 s and set
            // timed_out.
            timed_out = !ticked.wait_for(lock, 10s, [&] { return ticks_while_held >= 3; });
            holding = false;
        }
        return write_journal(p, j);
    };
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase != Phase::downloading) return;
        // Shares m with the held write, so the tick count and the notify cannot slip past the
        // wait's predicate check.
        std::lock_guard lock(m);
        if (holding) ++ticks_while_held;
        ticked.notify_all();
    };
    auto r = run(job_for("/s.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_GE(writes.load(), 2);
    EXPECT_FALSE(timed_out) << "the ticks waited for the journal write";
    EXPECT_EQ(test::read_file(out("s.bin")), content.all());
}

// An exception thrown as a worker starts must end only that worker: it is reported once, and the
// download still completes with other workers.
TEST_F(DownloadTest, AWorkerEndedByAnExceptionIsReportedAndTheDownloadStillCompletes) {
    auto content = test::Content::seeded(8 << 20, 41);
    server.file("/x.bin", {.content = content});
    test::CapturedReports reports;
    std::atomic<int> started = 0;
    seams.worker_starting = [&] {
        // Throws only on the first start, so the workers started later can finish the file.
        if (++started == 1) throw std::runtime_error("worker broke");
    };
    auto r = run(job_for("/x.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_GT(started.load(), 1);
    EXPECT_EQ(test::read_file(out("x.bin")), content.all());
    // Exactly one report line is expected, carrying the exception's message.
    EXPECT_EQ(reports.lines(), std::vector<std::string>{"download worker: ended by an exception: worker broke"});
}

// A range answer that is not the range asked for must fail the download. None of its bytes may
// reach the partial file, and the journal is kept for a later resume.
TEST_F(DownloadTest, AnswersThatAreNotTheAskedRangeNeverReachTheFile) {
    const std::uint64_t size = 12 << 20;  // above 5 MiB: range requests follow the probe
    auto content = test::Content::seeded(size, 12);
    const std::string truth = content.all();
    struct Case {
        test::RangeMode mode;
        std::string error_prefix;
    };
    const Case cases[] = {
        {test::RangeMode::html_error, "unexpected response: server ignored the range request"},
        {test::RangeMode::ignore, "unexpected response: server ignored the range request"},
        {test::RangeMode::wrong_start, "unexpected response: asked for byte "},
        {test::RangeMode::no_content_range, "unexpected response: 206 without Content-Range"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_prefix);
        const std::string path = "/e" + std::to_string(n++) + ".bin";
        test::FileSpec good{.content = content};
        test::FileSpec bad{.content = content, .ranges = c.mode};
        // The probe is answered well; every range request after it is not.
        server.on(path, [good, bad](const test::Request& req) {
            // on_path is the request's number on this path. The first request, the probe, is
            // served correctly, and every range request after it gets the bad mode.
            return req.on_path == 1 ? test::serve_file(good, req) : test::serve_file(bad, req);
        });
        auto r = run(job_for(path));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.error_prefix)) << r.error().to_string();
        const std::string partial = test::read_file(out(path.substr(1) + ".wendaro"));
        // The partial file has the full size even though only some of its bytes were written.
        ASSERT_EQ(partial.size(), size);
        // Samples every 4093rd byte, about 3075 of the 12 MiB. Each sampled byte must be either
        // unwritten zero or the true byte, never a byte from a bad answer.
        for (std::uint64_t i = 0; i < size; i += 4093)
            ASSERT_TRUE(partial[i] == '\0' || partial[i] == truth[i]) << "byte " << i;
        EXPECT_TRUE(fs::exists(out(path.substr(1) + ".wendaro-journal")));
    }
}

// A 1 GiB file over 16 connections, with random drops and slow connections whose ranges get split,
// must still hash to the content's digest.
TEST_F(DownloadTest, ManyConnectionsWithDropsAndStealsGiveTheRightFile) {
    const std::uint64_t size = 1ull << 30;
    auto content = test::Content::seeded(size, 21);
    test::FileSpec file{.content = content};
    std::mutex m;
    // A fixed seed makes the pattern of drops and slow connections the same on every run.
    std::mt19937_64 rng(5);
    server.on("/g.bin", [&, file](const test::Request& req) {
        test::Reply reply = test::serve_file(file, req);
        // The handler can run for several connections at once, so the shared generator is guarded.
        std::lock_guard lock(m);
        // Requests 2 through 59 each have a 1-in-10 chance to be cut after a random number of
        // bytes below 4 MiB. The probe is never cut.
        if (req.on_path > 1 && req.on_path < 60 && rng() % 10 == 0)
            reply.close_after = rng() % (4 << 20);                    // a dropped connection
        // Any request after the probe has a 1-in-8 chance of being throttled to 8 MiB/s, slow
        // enough for its range to be split.
        if (req.on_path > 1 && rng() % 8 == 0) reply.rate = 8 << 20;  // a slow one whose range gets split
        return reply;
    });
    options.initial_connections = 16;
    options.connections_per_route = 16;
    auto r = run(job_for("/g.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    auto digest = hash_file(out("g.bin"), HashAlgo::sha256);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex(content));
}

// Five networks at 16 connections each would need 80 of the 64 a download may run: each starts
// with an even share instead, so the ones planned last are not left without connections.
TEST_F(DownloadTest, EveryRouteStartsWithItsShareOfTheConnections) {
    // With 64 connections over five routes, each gets 64 / 5 = 12 (12.8 rounded down). So all five
    // routes show a target of 12 and 12 open connections in the first snapshot that lists routes.
    auto content = test::Content::seeded(96 << 20, 24);
    server.file("/s.bin", {.content = content});
    std::vector<Route> list;
    for (int i = 0; i < 5; ++i) {
        Route r = default_route(test::default_limiters());
        r.id = "r" + std::to_string(i);
        list.push_back(std::move(r));
    }
    routes.first.send(std::move(list));
    options.initial_connections = 16;
    auto r = run(job_for("/s.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(test::read_file(out("s.bin")), content.all());
    // snapshots is read under the fixture's mutex, as the sink writes to it under the same lock.
    std::lock_guard lock(mutex);
    auto first = std::find_if(snapshots.begin(), snapshots.end(),
                              [](const Snapshot& s) { return s.phase == Phase::downloading && !s.routes.empty(); });
    ASSERT_NE(first, snapshots.end());
    ASSERT_EQ(first->routes.size(), 5u);
    for (const RouteStat& route : first->routes) {
        EXPECT_EQ(route.target, 12u) << route.id;
        EXPECT_EQ(route.connections, 12u) << route.id;
    }
}

// The download must finish when its last range arrives, not at the next tick, which is an hour
// away here.
TEST_F(DownloadTest, FinishesWhenTheLastRangeIsInWithoutWaitingForTheNextTick) {
    // The first tick plans the connections; the next one would come only after an hour.
    auto content = test::Content::seeded(20 << 20, 23);
    server.file("/t.bin", {.content = content});
    options.tick = std::chrono::hours(1);
    asio::io_context io;
    std::optional<Result<Outcome, EngineError>> out_result;
    asio::co_spawn(io,
                   run_download(
                       job_for("/t.bin"), options, routes.second, control.second, [](Snapshot) {}, seams),
                   [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                       if (e) std::rethrow_exception(e);
                       out_result = std::move(r);
                   });
    // Running for at most 60 s means a download that waited for the tick fails the test instead of
    // hanging it.
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(out_result) << "still waiting for a tick";
    ASSERT_TRUE(*out_result) << out_result->error().to_string();
    EXPECT_EQ(test::read_file(out("t.bin")), content.all());
}

// When the journal cannot be written at pause, on a full or a read-only volume, the pause still
// succeeds. A single report line carries the system's error.
TEST_F(DownloadTest, AJournalThatCannotBeWrittenAtPauseIsReported) {
    struct Case {
        bool full;  // else read-only
        int code;
    };
    for (const Case c : {Case{true, ENOSPC}, Case{false, EROFS}}) {
        const std::string name = c.full ? "full" : "read-only";
        // A 16 KiB volume is small enough for fill() to leave no room for a journal.
        test::SmallVolume volume(dir.path() / name, 16 << 10);
        // Skipping inside the loop ends the whole test, including the second case.
        if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        if (c.full) volume.fill();
        else ASSERT_TRUE(volume.make_read_only());
        test::CapturedReports reports;
        const std::string path = "/" + name + ".bin";
        server.file(path, {.content = test::Content::seeded(16 << 20, 12), .rate = 4 << 20});
        options.journal_interval = std::chrono::hours(1);  // no save in the loop: only the pause's
        // The first journal goes where it belongs; the pause's onto the volume that refuses it.
        std::atomic<bool> pausing = false;
        seams.write_journal = [&](const fs::path& p, const Journal& j) {
            // Once pausing is set, the journal is written to the volume under the same file name.
            // The report must still name the path the engine asked for.
            return write_journal(pausing ? volume.path() / p.filename() : p, j);
        };
        // Each case needs a fresh watch, because the previous case left it on pause.
        control = make_watch(JobControl::run);
        on_snapshot = [&](const Snapshot& s) {
            // Pauses once, after at least 1 MiB has arrived. The pausing flag keeps later
            // snapshots from sending it again.
            if (s.phase != Phase::downloading || s.done < (1 << 20) || pausing) return;
            pausing = true;
            control.first.send(JobControl::pause);
        };
        auto r = run(job_for(path));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(std::holds_alternative<Paused>(*r)) << name;
        EXPECT_EQ(reports.lines(),
                  std::vector<std::string>{"download: journal not written: " +
                                           out(name + ".bin.wendaro-journal").string() + ": " + os_error_text(c.code)});
    }
}

// Servers that cannot answer a range of an empty file (node's http-server: 416 without "*/0";
// webfsd: 206 "bytes 0--1/0") are asked again without a range, fresh and when resuming.
TEST_F(DownloadTest, AnEmptyFileCompletesFromServersThatRefuseItsRange) {
    // An empty header list makes the server answer 416 with no Content-Range. The second entry
    // makes it answer 206 with the range "bytes 0--1/0". Both are refusals the engine must work
    // around for a 0-byte file.
    const std::vector<test::Header> refusals[] = {{}, {{"content-range", "bytes 0--1/0"}}};
    int n = 0;
    for (const auto& refusal : refusals) {
        // Each refusal is tried on a fresh start and on a resume, so the two probe forms,
        // "bytes=0-" and "bytes=0-0", are both covered.
        for (bool resume : {false, true}) {
            const std::string name = "e" + std::to_string(n++) + ".bin";
            SCOPED_TRACE(name);
            server.on("/" + name, [refusal](const test::Request& req) {
                // Without a range header the server answers 200 with an empty body. This is the
                // retry the engine is expected to make.
                if (req.header("range") == nullptr) return test::Reply::text(200, "");
                return test::Reply::text(refusal.empty() ? 416 : 206, "", refusal);
            });
            if (resume) {
                // A partial file and journal of an earlier run: the next run probes with bytes=0-0.
                Journal j;
                // The journal is for a 0-byte file with nothing listed as done, next to an empty
                // partial file.
                j.version = 1;
                j.urls = {server.url("/" + name)};
                j.size = 0;
                j.file_name = name;
                fs::create_directories(out(""));
                test::write_file(out(name + ".wendaro"), "");
                ASSERT_TRUE(write_journal(out(name + ".wendaro-journal"), j));
            }
            auto r = run(job_for("/" + name));
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_TRUE(std::holds_alternative<Completed>(*r));
            EXPECT_EQ(fs::file_size(out(name)), 0u);
            // Exactly two requests are expected: the refused ranged probe, then one request
            // without a range.
            EXPECT_EQ(server.requests_for("/" + name).size(), 2u);
        }
    }
}
}  // namespace
}  // namespace wendaro
