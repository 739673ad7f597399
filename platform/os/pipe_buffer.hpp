// Kernel pipes used as byte buffers between a socket and a file: the kernel moves received
// pages from the socket into the pipe (splice) and copies them from the pipe into the file,
// so the bytes of a plain-HTTP body never pass through user space. A connection fills one,
// hands it to the disk writer by move, and the writer's thread drops it after the write,
// which drains what is left and puts it back into the pool.
//
// Threads: `acquire` and the return of a pipe may happen on any thread; the pool's mutex is
// held for one push or pop. A `PipeBuffer` belongs to one holder at a time.
// Ownership: every pipe keeps its pool alive; the pool keeps at most `keep` idle pipes and
// closes the others. A pipe that cannot be drained on its way back is closed, never reused.
// Limits: a pool has at most `limit` pipes open at once (two descriptors and up to `capacity`
// bytes of the user's pipe memory each), so that a busy download leaves descriptors and pipe
// memory for everything else; past it, and whenever the system refuses a pipe, the caller
// reads through user space.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wendaro {

class PipePool;

class PipeBuffer {
public:
    PipeBuffer() = default;
    PipeBuffer(PipeBuffer&& o) noexcept
        : pool_(std::move(o.pool_)),
          read_fd_(std::exchange(o.read_fd_, -1)),
          write_fd_(std::exchange(o.write_fd_, -1)),
          held_(std::exchange(o.held_, 0)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    PipeBuffer& operator=(PipeBuffer&& o) noexcept;
    PipeBuffer(const PipeBuffer&) = delete;
    PipeBuffer& operator=(const PipeBuffer&) = delete;
    ~PipeBuffer() { give_back(); }

    explicit operator bool() const { return read_fd_ >= 0; }
    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }
    // Bytes that count: what the holder put in, cut by truncate.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Room in bytes; the pipe may fill earlier when the kernel hands it partial pages.
    std::size_t room() const { return capacity_ > held_ ? capacity_ - held_ : 0; }
    bool empty() const { return size_ == 0; }

    // n bytes were spliced into the pipe.
    void commit(std::size_t n) {
        held_ += n;
        size_ += n;
    }
    // Only the first n bytes count (n ≤ size()); the rest stay in the pipe until it is drained.
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    // n bytes were taken out of the pipe at its front (n ≤ size()).
    void consumed(std::size_t n) {
        held_ -= n;
        size_ -= n;
    }

private:
    friend class PipePool;
    PipeBuffer(std::shared_ptr<PipePool> pool, int read_fd, int write_fd, std::size_t capacity)
        : pool_(std::move(pool)), read_fd_(read_fd), write_fd_(write_fd), capacity_(capacity) {}
    void give_back();

    std::shared_ptr<PipePool> pool_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::size_t held_ = 0;  // bytes in the pipe
    std::size_t size_ = 0;  // of those, the bytes that count
    std::size_t capacity_ = 0;
};

class PipePool : public std::enable_shared_from_this<PipePool> {
public:
    // Pipes of `capacity` bytes: a power of two, at least one page.
    static std::shared_ptr<PipePool> create(std::size_t capacity, std::size_t keep, std::size_t limit) {
        return std::shared_ptr<PipePool>(new PipePool(capacity, keep, limit));
    }
    ~PipePool();
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;

    // An empty pipe: an idle one or a new one; an empty PipeBuffer when `limit` pipes are open
    // or the system refuses one (no descriptors left, or the pipe cannot be given the
    // capacity), so that the caller reads through a user-space buffer instead.
    PipeBuffer acquire();

    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    friend class PipeBuffer;
    PipePool(std::size_t capacity, std::size_t keep, std::size_t limit)
        : capacity_(capacity), keep_(keep), limit_(limit) {}
    // Takes back a pipe holding `held` bytes: drained and kept, or closed.
    void give_back(int read_fd, int write_fd, std::size_t held);
    void close_pipe(int read_fd, int write_fd);

    struct Ends {
        int read_fd;
        int write_fd;
        std::size_t capacity;
    };
    mutable std::mutex mutex_;
    std::vector<Ends> idle_;
    std::size_t open_ = 0;  // pipes made and not yet closed, idle ones included
    std::size_t capacity_;
    std::size_t keep_;
    std::size_t limit_;
};

}  // namespace wendaro
