/*
 * Moves pipes between holders and the pool. PipePool::acquire hands out an idle pipe or makes a
 * new nonblocking one sized to the pool's capacity, and a PipeBuffer hands its pipe back through
 * give_back when it is dropped or assigned over. The pool's mutex guards only the idle list and
 * the open count and is not held across any pipe, fcntl or close call. A returned pipe that still
 * holds bytes is drained before it is kept, and is closed when draining fails or the idle list is
 * full.
 */
#include "platform/os/pipe_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace wendaro {
namespace {

void close_both(int read_fd, int write_fd) {
    ::close(read_fd);
    ::close(write_fd);
}

// Reads and throws away `held` bytes; false when the pipe did not give them all.
bool drain(int read_fd, std::size_t held) {
    // Reads at most 16 KiB per call: held = 40000 takes 16384, 16384, then 7232.
    char scratch[16384];
    while (held > 0) {
        const std::size_t want = held < sizeof scratch ? held : sizeof scratch;
        const ssize_t n = ::read(read_fd, scratch, want);
        if (n < 0 && errno == EINTR) continue;
        // End of file, or EAGAIN from the nonblocking pipe, before `held` bytes came out reports
        // failure, and the caller then closes the pipe instead of keeping it.
        if (n <= 0) return false;
        held -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

PipeBuffer& PipeBuffer::operator=(PipeBuffer&& o) noexcept {
    if (this != &o) {
        // Hands back the pipe this object holds first, so assigning over a live buffer neither
        // leaks its descriptors nor leaves it counted as open.
        give_back();
        pool_ = std::move(o.pool_);
        read_fd_ = std::exchange(o.read_fd_, -1);
        write_fd_ = std::exchange(o.write_fd_, -1);
        held_ = std::exchange(o.held_, 0);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
}

void PipeBuffer::give_back() {
    if (read_fd_ >= 0) {
        if (pool_) {
            // Passes held_, not size_: bytes cut off by truncate are still in the pipe and must be
            // drained too.
            pool_->give_back(read_fd_, write_fd_, held_);
        } else {
            close_both(read_fd_, write_fd_);
        }
    }
    pool_.reset();
    // Leaves the object empty, so the destructor after a move or a second call does nothing.
    read_fd_ = write_fd_ = -1;
    held_ = size_ = capacity_ = 0;
}

PipePool::~PipePool() {
    for (const Ends& e : idle_) close_both(e.read_fd, e.write_fd);
}

PipeBuffer PipePool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Ends e = idle_.back();
            idle_.pop_back();
            return PipeBuffer(shared_from_this(), e.read_fd, e.write_fd, e.capacity);
        }
        // The pipe is counted before it is made, so concurrent callers cannot pass the limit; the
        // capacity must also fit the int that F_SETPIPE_SZ takes.
        if (open_ >= limit_ || capacity_ > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
        ++open_;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::lock_guard lock(mutex_);
        --open_;
        return {};
    }
    // Fails over the per-user limit of pipe memory; then the caller reads through user space.
    const int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity_));
    // The kernel may round the size up; only a smaller pipe is refused.
    if (size < 0 || static_cast<std::size_t>(size) < capacity_) {
        close_pipe(fds[0], fds[1]);
        return {};
    }
    return PipeBuffer(shared_from_this(), fds[0], fds[1], capacity_);
}

void PipePool::close_pipe(int read_fd, int write_fd) {
    close_both(read_fd, write_fd);
    std::lock_guard lock(mutex_);
    --open_;
}

void PipePool::give_back(int read_fd, int write_fd, std::size_t held) {
    // Drains held bytes so the next holder starts with an empty pipe.
    if (held > 0 && !drain(read_fd, held)) {
        close_pipe(read_fd, write_fd);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_) {
            idle_.push_back({read_fd, write_fd, capacity_});
            return;
        }
    }
    close_pipe(read_fd, write_fd);
}

}  // namespace wendaro
