// The disk writer: one operating-system thread per running download ("wendaro-disk") that
// owns the partial file and writes every received piece at its offset, so that no file I/O
// blocks a thread of the asynchronous runtime.
//
// Threads: `disk_write`, `disk_flush`, `disk_flush_then`, `disk_reset` and `disk_close` are
// coroutines on the runtime (connection workers and the download task); they only queue
// commands. The work after a flush (the journal write) runs on the writer thread. The writer
// thread handles the commands strictly in queue order, so a flush covers every write queued
// before it, from any connection. The queue holds 64 commands; a full queue makes
// `disk_write` wait (back-pressure), and that wait is cancellable.
// Ownership: the thread owns the file handle and closes it when it ends: after Close, after
// a failed write, or when every `DiskHandle` is gone and the queue is drained. The last
// `DiskHandle` to go joins the thread, so it waits for that drain: the download closes the
// writer first. `DiskShared` outlives the thread and keeps answering from the last written set.
// Locks: `written` and `stop_error` each have a mutex of their own, held for one insert,
// clear, copy, sum, store or take; never across file I/O or a wait on the queue.
#pragma once

#include "engine/ranges.hpp"
#include "platform/async/bounded_queue.hpp"
#include "platform/base/buffer_pool.hpp"
#include "platform/os/files.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/os/pipe_buffer.hpp"
#include "platform/os/thread.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace wendaro {

inline constexpr std::size_t disk_queue_capacity = 64;

// Commands, moved from sender to thread.
// The bytes are in `data`, or, when they went from a socket straight into a kernel pipe, in
// `pipe` (the first pipe.size() bytes it holds); the other one is empty.
struct DiskWrite {
    std::uint64_t offset = 0;  // position in the file of the first byte
    PooledBuffer data;         // the bytes to write there; back to its pool after the write
    PipeBuffer pipe;           // drained and back to its pool after the write
    bool counted = true;       // false: written, but not in the written set until a DiskCount
};
// Puts [start, end) into the written set: bytes written uncounted before, once they proved good.
struct DiskCount {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
struct DiskFlush {
    OneShotSender<Result<RangeSet, IoError>> reply;
};
// Work the writer runs right after a successful flush, given the ranges that flush covers (the
// download's journal): it leaves the runtime's threads, and what it records follows the queue's
// order, so a later one never lands before an earlier one.
using AfterFlush = std::function<Result<void, IoError>(const RangeSet& flushed)>;
// What a flush with work after it answers.
struct FlushedThen {
    FlushedThen() = default;
    // A failed flush, the work not run.
    FlushedThen(IoError flush_error) : flushed(std::move(flush_error)) {}
    FlushedThen(RangeSet ranges, Result<void, IoError> work) : flushed(std::move(ranges)), then(std::move(work)) {}
    Result<RangeSet, IoError> flushed;  // the flush's answer
    Result<void, IoError> then;         // the work's; success when the flush failed and it did not run
};
struct DiskFlushThen {
    AfterFlush then;
    OneShotSender<FlushedThen> reply;
};
// Empties the file (length 0) and the written set; it carries no length.
struct DiskReset {
    OneShotSender<Result<void, IoError>> reply;
};
// Closes the file and ends the thread, without a flush.
struct DiskClose {
    OneShotSender<bool> reply;
};
using DiskCommand = std::variant<DiskWrite, DiskCount, DiskFlush, DiskFlushThen, DiskReset, DiskClose>;

class DiskShared {
public:
    explicit DiskShared(RangeSet written) : written_(std::move(written)) {}

    // A copy of the byte ranges written successfully.
    RangeSet written_ranges() const;
    // Their total length in bytes.
    std::uint64_t written_bytes() const;

    // Writer thread side.
    void insert_written(std::uint64_t start, std::uint64_t end);
    void clear_written();
    void store_stop_error(IoError e);
    // The stored error, which every caller after the stop gets (the connections of a download
    // see it in whatever order they reach the writer), or "disk writer stopped".
    IoError stop_reason();

private:
    mutable std::mutex written_mutex_;
    RangeSet written_;
    std::mutex stop_mutex_;
    std::optional<IoError> stop_error_;
};

// The download side of one writer; copied into the download's shared state so that every
// connection of the download sends to the same writer.
struct DiskHandle {
    // The writer thread, joined when the last handle goes. Declared first, so that it goes
    // after the queue's sending end: the thread ends once every sending end is gone.
    std::shared_ptr<OsThread> thread;
    BoundedSender<DiskCommand> queue;
    std::shared_ptr<DiskShared> shared;
    std::shared_ptr<BufferPool> pool;  // write buffers for this download's connections
    std::shared_ptr<PipePool> pipes;   // pipes of the same capacity, for plain-HTTP bodies
};

// Called on the writer thread just before each piece is written, with its offset and length in
// bytes: where tests slow the disk down. Unset (the normal case) it costs one check per write.
using DiskWriteHook = std::function<void(std::uint64_t offset, std::size_t length)>;

// Starts the writer thread on `file`, its written set starting as `written` (the done ranges
// of a resumed download). `buffer_capacity` is the size of each pooled write buffer.
// Fails with "spawn disk thread: ..." when the system refuses the thread.
Result<DiskHandle, IoError> spawn_disk_writer(FileHandle file, RangeSet written, std::size_t buffer_capacity,
                                              DiskWriteHook before_write = {});

// Queues a write, waiting while the queue is full. Success means queued, not on disk. A
// closed queue (the writer ended) gives disk_stop_reason; a cancelled wait gives an error
// too (the piece is dropped). An empty piece changes nothing and is not queued. A piece not
// `counted` is written but stays out of the written set (so out of every flush's answer and
// journal) until disk_count covers it.
boost::asio::awaitable<Result<void, IoError>> disk_write(const DiskHandle& disk, std::uint64_t offset,
                                                         PooledBuffer data, bool counted = true);
// The same for bytes held in a pipe.
boost::asio::awaitable<Result<void, IoError>> disk_write(const DiskHandle& disk, std::uint64_t offset, PipeBuffer data,
                                                         bool counted = true);
// Queues the counting of [start, end) as written, after every write queued before it.
boost::asio::awaitable<Result<void, IoError>> disk_count(const DiskHandle& disk, std::uint64_t start,
                                                         std::uint64_t end);
// Flushes the file's data to the disk; answers with the ranges written before the flush began.
boost::asio::awaitable<Result<RangeSet, IoError>> disk_flush(const DiskHandle& disk);
// The same, then `then` on the writer thread with the flushed ranges. A closed queue or a
// cancelled wait answers as disk_flush does, with `then` not run.
boost::asio::awaitable<FlushedThen> disk_flush_then(const DiskHandle& disk, AfterFlush then);
boost::asio::awaitable<Result<void, IoError>> disk_reset(const DiskHandle& disk);
// Closes the file and ends the thread; returns when done, or at once when it has ended.
boost::asio::awaitable<void> disk_close(const DiskHandle& disk);

IoError disk_stop_reason(const DiskHandle& disk);
// Free places in the writer's queue now (0 .. 64; 0 once it has ended).
std::size_t disk_queue_free(const DiskHandle& disk);

}  // namespace wendaro
