/*
 * Tests the disk writer, a thread that takes writes, flushes, resets and closes from copies of one
 * DiskHandle. Each test spawns a writer on a fresh file in a temporary directory and runs
 * coroutines to completion with run. It then checks the flushed range sets, the shared counters
 * and the file's bytes. Error cases use a read-only descriptor, where writes fail with EBADF, or
 * /dev/null, where fdatasync fails with EINVAL. The last tests check that the thread and every
 * pipe are gone once the last handle is.
 */
#include "engine/disk.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace wendaro {
namespace {

namespace asio = boost::asio;

// Runs the coroutine on a private io_context until no work is left, rethrowing any exception it
// ended with, and returns its value.
template <class T>
T run(asio::awaitable<T> coro) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

void run(asio::awaitable<void> coro) {
    asio::io_context io;
    asio::co_spawn(io, std::move(coro), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

// Ranges are half-open [a, b), so {0, 10} covers ten bytes.
RangeSet set_of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    RangeSet s;
    for (auto [a, b] : ranges) s.insert(a, b);
    return s;
}

// Buffers come from the disk's own pool, so the writer can return them there after writing.
PooledBuffer piece(const DiskHandle& disk, const std::string& bytes) {
    auto b = disk.pool->acquire();
    b.append(bytes);
    return b;
}

// A pipe holding `bytes`, as a connection leaves it after splicing them from its socket.
PipeBuffer pipe_piece(const DiskHandle& disk, const std::string& bytes) {
    auto p = disk.pipes->acquire();
    EXPECT_TRUE(p);
    if (!p) return p;
    EXPECT_EQ(::write(p.write_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // commit records how many of the pipe's bytes belong to this piece; only that count is meant
    // to reach the file.
    p.commit(bytes.size());
    return p;
}

FileHandle open_file(const std::filesystem::path& p, int flags) {
    // Mode 0644 matters only when the flags create the file.
    return FileHandle(::open(p.c_str(), flags | O_CLOEXEC, 0644));
}

class DiskWriterTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path file = dir / "part";

    DiskHandle spawn(RangeSet written = {}) {
        auto f = open_partial_file(file, std::nullopt, true);
        EXPECT_TRUE(f);
        auto d = spawn_disk_writer(std::move(*f), std::move(written), 4096);
        EXPECT_TRUE(d);
        return std::move(*d);
    }
};

TEST_F(DiskWriterTest, PiecesInAnyOrderMergeAndAFlushCoversEveryEarlierWrite) {
    auto disk = spawn();
    // Both copies share one writer, so writes from both land in the same file and one flush covers
    // them all.
    auto second = disk;  // another connection's copy of the handle
    auto flushed = run([](DiskHandle a, DiskHandle b) -> asio::awaitable<Result<RangeSet, IoError>> {
        EXPECT_TRUE(co_await disk_write(b, 1000, piece(b, std::string(1000, 'b'))));
        EXPECT_TRUE(co_await disk_write(a, 0, piece(a, std::string(1000, 'a'))));
        EXPECT_TRUE(co_await disk_write(a, 3000, PooledBuffer()));  // empty: nothing changes
        EXPECT_TRUE(co_await disk_write(b, 2500, piece(b, "xyz")));
        // The flush answers only after all four earlier writes, including those made through the
        // other handle.
        co_return co_await disk_flush(a);
    }(disk, second));
    ASSERT_TRUE(flushed) << flushed.error().text;
    // [0,1000) and [1000,2000) merged into one range, and the empty write at 3000 added none; 2003
    // = 2000 + 3.
    EXPECT_EQ(*flushed, set_of({{0, 2000}, {2500, 2503}}));
    EXPECT_EQ(disk.shared->written_bytes(), 2003u);
    run(disk_close(disk));
    std::string content = test::read_file(file);
    // 2503 is the end of the last write; bytes 2000 to 2500 are a hole.
    ASSERT_EQ(content.size(), 2503u);
    EXPECT_EQ(content.substr(0, 1000), std::string(1000, 'a'));
    EXPECT_EQ(content.substr(1000, 1000), std::string(1000, 'b'));
    EXPECT_EQ(content.substr(2500), "xyz");
    // The writer's buffers went back to the pool instead of being freed.
    EXPECT_GE(disk.pool->idle_count(), 1u);
}

TEST_F(DiskWriterTest, PipePiecesWriteOnlyTheirCountedBytesAndComeBackEmpty) {
    auto disk = spawn();
    auto flushed = run([](DiskHandle d) -> asio::awaitable<Result<RangeSet, IoError>> {
        EXPECT_TRUE(co_await disk_write(d, 0, pipe_piece(d, "0123456789")));
        // Cut after 3 bytes (the scheduler lowered the end): the rest never reaches the file.
        PipeBuffer cut = pipe_piece(d, "abcdefgh");
        cut.truncate(3);
        EXPECT_TRUE(co_await disk_write(d, 10, std::move(cut)));
        EXPECT_TRUE(co_await disk_write(d, 20, piece(d, "XY")));
        co_return co_await disk_flush(d);
    }(disk));
    ASSERT_TRUE(flushed) << flushed.error().text;
    // 0 to 10 from the first pipe, 10 to 13 from the three counted bytes, then XY at 20 to 22.
    EXPECT_EQ(*flushed, set_of({{0, 13}, {20, 22}}));
    // The pipes went back drained: one taken again holds nothing of the cut bytes.
    EXPECT_GE(disk.pipes->idle_count(), 1u);
    run([](DiskHandle d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await disk_write(d, 22, pipe_piece(d, "tail")));
        co_await disk_close(d);
    }(disk));
    // Seven zero bytes fill the hole from 13 to 20, and tail lands right after XY with none of the
    // cut bytes before it.
    EXPECT_EQ(test::read_file(file), "0123456789abc" + std::string(7, '\0') + "XYtail");
    EXPECT_EQ(disk.shared->written_ranges(), set_of({{0, 13}, {20, 26}}));
}

TEST_F(DiskWriterTest, EveryPipeIsClosedOnceTheLastHandleIsGone) {
    auto open_descriptors = [] {
        // Counts the entries of /proc/self/fd; the iterator's own descriptor is counted the same
        // way both times.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    {
        auto disk = spawn();
        run([](DiskHandle d) -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < 8; ++i) EXPECT_TRUE(co_await disk_write(d, i * 4, pipe_piece(d, "abcd")));
            // A pipe taken but never handed to the writer is released when the coroutine ends, and
            // it too must be closed.
            PipeBuffer unsent = pipe_piece(d, "dropped before it was queued");
            co_await disk_close(d);
        }(disk));
        std::string expected;
        for (int i = 0; i < 8; ++i) expected += "abcd";
        EXPECT_EQ(test::read_file(file), expected);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DiskWriterTest, FailedPipeWriteStopsTheWriterWithTheSystemText) {
    test::write_file(file, "");
    // A read-only descriptor makes every write fail with EBADF, here on the pipe path.
    auto spawned = spawn_disk_writer(open_file(file, O_RDONLY), {}, 4096);
    ASSERT_TRUE(spawned);
    auto disk = std::move(*spawned);
    run([](DiskHandle d) -> asio::awaitable<void> {
        // disk_write succeeds once the piece is queued; the failure shows only at the flush.
        EXPECT_TRUE(co_await disk_write(d, 0, pipe_piece(d, "abc")));
        auto flushed = co_await disk_flush(d);
        EXPECT_FALSE(flushed);
        if (flushed) co_return;
        EXPECT_EQ(flushed.error().code, EBADF);
        EXPECT_EQ(flushed.error().text, os_error_text(EBADF));
    }(disk));
    EXPECT_EQ(disk.shared->written_bytes(), 0u);
}

TEST_F(DiskWriterTest, ResumedSetIsKeptAndCloseEndsTheWriterForGood) {
    auto disk = spawn(set_of({{0, 10}}));
    // The resumed set counts as written before any write.
    EXPECT_EQ(disk.shared->written_bytes(), 10u);
    run([](DiskHandle d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await disk_write(d, 10, piece(d, "0123456789")));
        co_await disk_close(d);
        auto late = co_await disk_write(d, 20, piece(d, "x"));
        EXPECT_FALSE(late);
        if (late) co_return;
        // After close every call fails with this text instead of waiting for a writer that is
        // gone.
        EXPECT_EQ(late.error().text, "disk writer stopped");
        co_await disk_close(d);  // returns at once
        auto flushed = co_await disk_flush(d);
        EXPECT_FALSE(flushed);
        if (flushed) co_return;
        EXPECT_EQ(flushed.error().text, "disk writer stopped");
    }(disk));
    EXPECT_EQ(disk.shared->written_ranges(), set_of({{0, 20}}));
    // A closed writer accepts nothing, so its queue reports no free room.
    EXPECT_EQ(disk_queue_free(disk), 0u);
}

TEST_F(DiskWriterTest, ResetEmptiesTheFileAndTheWrittenSet) {
    auto disk = spawn();
    run([](DiskHandle d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await disk_write(d, 0, piece(d, std::string(100, 'z'))));
        EXPECT_TRUE(co_await disk_reset(d));
        EXPECT_EQ(d.shared->written_bytes(), 0u);
        EXPECT_TRUE(co_await disk_write(d, 50, piece(d, "abcde")));
        auto flushed = co_await disk_flush(d);
        EXPECT_TRUE(flushed);
        if (!flushed) co_return;
        EXPECT_EQ(*flushed, set_of({{50, 55}}));
        co_await disk_close(d);
    }(disk));
    // 55 = 50 + 5, and the zeros before 50 show that reset emptied the file: the 100 'z' bytes are
    // gone.
    EXPECT_EQ(std::filesystem::file_size(file), 55u);
    EXPECT_EQ(test::read_file(file).substr(0, 50), std::string(50, '\0'));
}

TEST_F(DiskWriterTest, FailedWriteStopsTheWriterAndEveryLaterCallerGetsTheSystemText) {
    test::write_file(file, "");
    auto f = open_file(file, O_RDONLY);  // every write fails with EBADF
    ASSERT_TRUE(f.is_open());
    auto spawned = spawn_disk_writer(std::move(f), {}, 4096);
    ASSERT_TRUE(spawned);
    auto disk = std::move(*spawned);
    run([](DiskHandle d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await disk_write(d, 0, piece(d, "abc")));  // queued
        // The flush queued behind it is dropped unanswered when the writer stops.
        auto flushed = co_await disk_flush(d);
        EXPECT_FALSE(flushed);
        if (flushed) co_return;
        EXPECT_EQ(flushed.error().code, EBADF);
        EXPECT_EQ(flushed.error().text, os_error_text(EBADF));
        // Another connection of the download reaching the stopped writer later is told the
        // same reason, which the download then ends with whichever connection reports first.
        for (int other = 0; other < 2; ++other) {
            // The stopped writer keeps its first error, so each later call gets the same code and
            // text.
            auto later = co_await disk_write(d, 3, piece(d, "def"));
            EXPECT_FALSE(later);
            if (later) co_return;
            EXPECT_EQ(later.error().code, EBADF);
            EXPECT_EQ(later.error().text, os_error_text(EBADF));
        }
    }(disk));
    EXPECT_EQ(disk.shared->written_bytes(), 0u);
}

TEST_F(DiskWriterTest, WorkAfterAFlushRunsOnTheWriterWithTheFlushedRangesAndNotAfterAFailedOne) {
    auto disk = spawn();
    std::thread::id worked_on;
    RangeSet seen;
    auto answer = run([&](DiskHandle d) -> asio::awaitable<FlushedThen> {
        EXPECT_TRUE(co_await disk_write(d, 0, piece(d, "abc")));
        co_return co_await disk_flush_then(d, [&](const RangeSet& flushed) -> Result<void, IoError> {
            worked_on = std::this_thread::get_id();
            seen = flushed;
            return IoError::own("journal refused");
        });
    }(disk));
    ASSERT_TRUE(answer.flushed);
    EXPECT_EQ(*answer.flushed, set_of({{0, 3}}));
    EXPECT_EQ(seen, set_of({{0, 3}}));
    // The callback ran on the writer's thread, not the one running the io_context.
    EXPECT_TRUE(worked_on != std::this_thread::get_id());
    // A failing callback is reported in `then`, while the flush itself still succeeds.
    ASSERT_FALSE(answer.then);
    EXPECT_EQ(answer.then.error().text, "journal refused");
    run(disk_close(disk));

    auto f = open_file("/dev/null", O_WRONLY);  // fdatasync fails with EINVAL
    auto null_disk = spawn_disk_writer(std::move(f), {}, 4096);
    ASSERT_TRUE(null_disk);
    bool ran = false;
    auto failed = run(disk_flush_then(*null_disk, [&](const RangeSet&) -> Result<void, IoError> {
        ran = true;
        return {};
    }));
    ASSERT_FALSE(failed.flushed);
    EXPECT_EQ(failed.flushed.error().code, EINVAL);
    // A failed flush skips the callback entirely.
    EXPECT_FALSE(ran);
    run(disk_close(*null_disk));
}

TEST_F(DiskWriterTest, FailedFlushIsReportedAndTheWriterGoesOn) {
    auto f = open_file("/dev/null", O_WRONLY);  // writes succeed, fdatasync fails with EINVAL
    ASSERT_TRUE(f.is_open());
    auto spawned = spawn_disk_writer(std::move(f), {}, 4096);
    ASSERT_TRUE(spawned);
    auto disk = std::move(*spawned);
    run([](DiskHandle d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await disk_write(d, 0, piece(d, "abc")));
        auto flushed = co_await disk_flush(d);
        EXPECT_FALSE(flushed);
        if (flushed) co_return;
        EXPECT_EQ(flushed.error().code, EINVAL);
        EXPECT_TRUE(co_await disk_write(d, 3, piece(d, "def")));
        auto again = co_await disk_flush(d);
        EXPECT_FALSE(again);
        // The written set grows as writes land whatever the flush answers, and the writer kept
        // taking work after the failed flush.
        EXPECT_EQ(d.shared->written_ranges(), set_of({{0, 6}}));
        co_await disk_close(d);
    }(disk));
}

TEST_F(DiskWriterTest, WriterThreadIsNamedAndJoinedByTheLastHandle) {
    auto count_writers = [] {
        int n = 0;
        // Every thread of the process has an entry under /proc/self/task whose comm file holds its
        // name.
        for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "wendaro-disk") ++n;
        }
        return n;
    };
    int before = count_writers();
    auto disk = spawn();
    auto pool = disk.pool;
    auto shared = disk.shared;
    EXPECT_EQ(count_writers(), before + 1);
    run([](DiskHandle d) -> asio::awaitable<void> {
        // disk is moved in, so the coroutine's copy is the last handle when it ends; pool and
        // shared are held apart only so the counters can still be read afterwards.
        EXPECT_TRUE(co_await disk_write(d, 0, piece(d, "tail")));
    }(std::move(disk)));
    // The last handle to go waited for the thread to drain the queue, close the file and end.
    EXPECT_EQ(count_writers(), before);
    EXPECT_EQ(shared->written_bytes(), 4u);
}

}  // namespace
}  // namespace wendaro
