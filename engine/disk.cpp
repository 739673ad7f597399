#include "engine/disk.hpp"

#include "platform/os/thread.hpp"

#include <cerrno>
#include <limits>
#include <string>

namespace wendaro {
namespace {

constexpr std::size_t writer_stack_bytes = 2 * 1024 * 1024;
// Idle write buffers worth keeping: a full queue plus one per connection of a busy download.
constexpr std::size_t idle_buffers_kept = 96;
// Pipes open at once for one download (two descriptors each), and how many of them may rest
// idle: a full queue plus one per connection of a busy download; past that, pieces go through
// buffers, and between bursts the pipes beyond the idle ones are closed.
constexpr std::size_t pipes_open = disk_queue_capacity + 32;
constexpr std::size_t idle_pipes_kept = 16;
// Bytes written between two calls that start the disk on the file's changed pages: they then
// go to the disk while the download runs, and a flush (the journal's, the last one) finds
// little left to write, instead of the whole download's pages at the end.
constexpr std::uint64_t writeback_every = 8 << 20;

// The largest power of two not above the buffer size, and at least one page.
std::size_t pipe_capacity(std::size_t buffer_capacity) {
    std::size_t c = 4096;
    while (c * 2 <= buffer_capacity) c *= 2;
    return c;
}

struct WriterStart {
    BoundedReceiver<DiskCommand> queue;
    std::shared_ptr<DiskShared> shared;
    FileHandle file;
    DiskWriteHook before_write;
};

// Handles commands until Close, a failed write, or the end of the queue. Returns with the
// file closed.
void disk_writer_loop(BoundedReceiver<DiskCommand>& queue, DiskShared& shared, FileHandle& file,
                      const DiskWriteHook& before_write) {
    std::uint64_t since_writeback = 0;
    while (auto command = queue.receive()) {
        if (auto* w = std::get_if<DiskWrite>(&*command)) {
            const std::uint64_t length = w->data.size() + w->pipe.size();
            if (before_write) before_write(w->offset, length);
            auto written =
                w->pipe ? write_pipe_at(file, w->offset, w->pipe) : write_at(file, w->offset, w->data.view());
            if (!written) {
                shared.store_stop_error(std::move(written).error());
                w->data = PooledBuffer();
                w->pipe = PipeBuffer();
                queue.close();
                break;
            }
            if (w->counted) shared.insert_written(w->offset, w->offset + length);
            since_writeback += length;
            if (since_writeback >= writeback_every) {
                start_writeback(file);
                since_writeback = 0;
            }
        } else if (auto* k = std::get_if<DiskCount>(&*command)) {
            shared.insert_written(k->start, k->end);
        } else if (auto* f = std::get_if<DiskFlush>(&*command)) {
            // Copied before the flush: every range in the answer is on the disk with it.
            RangeSet copy = shared.written_ranges();
            auto synced = sync_data(file);
            if (synced) {
                f->reply.send(std::move(copy));
            } else {
                f->reply.send(std::move(synced).error());
            }
        } else if (auto* t = std::get_if<DiskFlushThen>(&*command)) {
            RangeSet copy = shared.written_ranges();
            auto synced = sync_data(file);
            if (!synced) {
                t->reply.send(FlushedThen(std::move(synced).error()));
            } else {
                Result<void, IoError> then = t->then(copy);
                t->reply.send(FlushedThen(std::move(copy), std::move(then)));
            }
        } else if (auto* r = std::get_if<DiskReset>(&*command)) {
            shared.clear_written();
            r->reply.send(set_file_length(file, 0));
        } else if (auto* c = std::get_if<DiskClose>(&*command)) {
            // Closed before the answer, so that nothing sent after it is taken.
            file.close();
            queue.close();
            c->reply.send(true);
            break;
        }
    }
    file.close();
}

}  // namespace

RangeSet DiskShared::written_ranges() const {
    std::lock_guard lock(written_mutex_);
    return written_;
}

std::uint64_t DiskShared::written_bytes() const {
    std::lock_guard lock(written_mutex_);
    return written_.total();
}

void DiskShared::insert_written(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lock(written_mutex_);
    written_.insert(start, end);
}

void DiskShared::clear_written() {
    std::lock_guard lock(written_mutex_);
    written_.remove(0, std::numeric_limits<std::uint64_t>::max());
}

void DiskShared::store_stop_error(IoError e) {
    std::lock_guard lock(stop_mutex_);
    if (!stop_error_) stop_error_ = std::move(e);
}

IoError DiskShared::stop_reason() {
    std::lock_guard lock(stop_mutex_);
    if (stop_error_) return *stop_error_;
    return IoError{EPIPE, "disk writer stopped"};
}

Result<DiskHandle, IoError> spawn_disk_writer(FileHandle file, RangeSet written, std::size_t buffer_capacity,
                                              DiskWriteHook before_write) {
    auto [tx, rx] = make_bounded_queue<DiskCommand>(disk_queue_capacity);
    auto shared = std::make_shared<DiskShared>(std::move(written));
    DiskHandle handle{nullptr, std::move(tx), shared, BufferPool::create(buffer_capacity, idle_buffers_kept),
                      PipePool::create(pipe_capacity(buffer_capacity), idle_pipes_kept, pipes_open)};
    // The thread's body owns the receiving end, the file and the hook; copies of the function
    // object share them.
    auto start =
        std::make_shared<WriterStart>(WriterStart{std::move(rx), shared, std::move(file), std::move(before_write)});
    auto thread =
        OsThread::start([start] { disk_writer_loop(start->queue, *start->shared, start->file, start->before_write); },
                        writer_stack_bytes, "wendaro-disk");
    if (!thread) return IoError{thread.error().code, "spawn disk thread: " + thread.error().text};
    handle.thread = std::make_shared<OsThread>(std::move(*thread));
    return handle;
}

namespace {

boost::asio::awaitable<Result<void, IoError>> queue_command(const DiskHandle& disk, DiskCommand command) {
    auto sent = co_await disk.queue.send(std::move(command));
    if (sent) co_return Result<void, IoError>{};
    if (sent.error() == QueueError::cancelled) co_return IoError::own("disk write cancelled");
    co_return disk_stop_reason(disk);
}

}  // namespace

boost::asio::awaitable<Result<void, IoError>> disk_write(const DiskHandle& disk, std::uint64_t offset,
                                                         PooledBuffer data, bool counted) {
    if (data.empty()) co_return Result<void, IoError>{};
    DiskCommand write{DiskWrite{offset, std::move(data), PipeBuffer(), counted}};
    co_return co_await queue_command(disk, std::move(write));
}

boost::asio::awaitable<Result<void, IoError>> disk_write(const DiskHandle& disk, std::uint64_t offset, PipeBuffer data,
                                                         bool counted) {
    if (data.empty()) co_return Result<void, IoError>{};
    DiskCommand write{DiskWrite{offset, PooledBuffer(), std::move(data), counted}};
    co_return co_await queue_command(disk, std::move(write));
}

boost::asio::awaitable<Result<void, IoError>> disk_count(const DiskHandle& disk, std::uint64_t start,
                                                         std::uint64_t end) {
    if (end <= start) co_return Result<void, IoError>{};
    DiskCommand count{DiskCount{start, end}};
    co_return co_await queue_command(disk, std::move(count));
}

namespace {

// Queues a command that carries a reply channel and waits for the answer. A closed queue, or
// a reply dropped unanswered because the thread ended first, gives the writer's stop reason.
// g++ 12 mishandles structured bindings and temporaries with destructors in co_await
// operands, so commands are built as named locals.
template <class Answer, class Make>
boost::asio::awaitable<Answer> ask(const DiskHandle& disk, const char* cancelled_text, Make make) {
    auto channel = make_oneshot<Answer>();
    DiskCommand command = make(std::move(channel.first));
    auto sent = co_await disk.queue.send(std::move(command));
    if (!sent && sent.error() == QueueError::cancelled) co_return Answer(IoError::own(cancelled_text));
    if (!sent) co_return Answer(disk_stop_reason(disk));
    auto answer = co_await channel.second.receive();
    if (answer) co_return std::move(*answer);
    if (answer.error() == OneShotError::cancelled) co_return Answer(IoError::own(cancelled_text));
    co_return Answer(disk_stop_reason(disk));
}

}  // namespace

boost::asio::awaitable<Result<RangeSet, IoError>> disk_flush(const DiskHandle& disk) {
    using Answer = Result<RangeSet, IoError>;
    return ask<Answer>(disk, "disk flush cancelled",
                       [](OneShotSender<Answer> reply) { return DiskCommand{DiskFlush{std::move(reply)}}; });
}

boost::asio::awaitable<FlushedThen> disk_flush_then(const DiskHandle& disk, AfterFlush then) {
    return ask<FlushedThen>(disk, "disk flush cancelled",
                            [then = std::move(then)](OneShotSender<FlushedThen> reply) mutable {
                                return DiskCommand{DiskFlushThen{std::move(then), std::move(reply)}};
                            });
}

boost::asio::awaitable<Result<void, IoError>> disk_reset(const DiskHandle& disk) {
    using Answer = Result<void, IoError>;
    return ask<Answer>(disk, "disk reset cancelled",
                       [](OneShotSender<Answer> reply) { return DiskCommand{DiskReset{std::move(reply)}}; });
}

boost::asio::awaitable<void> disk_close(const DiskHandle& disk) {
    auto channel = make_oneshot<bool>();
    DiskCommand command{DiskClose{std::move(channel.first)}};
    auto sent = co_await disk.queue.send(std::move(command));
    if (sent) (void)co_await channel.second.receive();
}

IoError disk_stop_reason(const DiskHandle& disk) { return disk.shared->stop_reason(); }

std::size_t disk_queue_free(const DiskHandle& disk) { return disk.queue.free_places(); }

}  // namespace wendaro
