// Byte buffers of one fixed capacity, recycled through a pool instead of being allocated for
// every piece: a connection fills one, hands it to the disk writer by move, and the writer's
// thread drops it after the write, which puts it back into the pool.
//
// Threads: `acquire` and the return of a buffer may happen on any thread; the pool's mutex
// is held for one push or pop. A `PooledBuffer` itself belongs to one holder at a time.
// Ownership: every buffer keeps its pool alive; the pool keeps at most `keep` idle buffers
// and frees the others.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro {

class BufferPool;

class PooledBuffer {
public:
    PooledBuffer() = default;
    PooledBuffer(PooledBuffer&&) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& o) noexcept {
        if (this != &o) {
            give_back();
            pool_ = std::move(o.pool_);
            data_ = std::move(o.data_);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { give_back(); }

    explicit operator bool() const { return data_ != nullptr; }
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t room() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }

    // Reading straight into the buffer: write at most room() bytes at tail(), then commit.
    char* tail() { return data_.get() + size_; }
    void commit(std::size_t n) { size_ += n; }
    // Copies at most room() bytes; returns how many were taken.
    std::size_t append(std::string_view bytes) {
        std::size_t n = bytes.size() < room() ? bytes.size() : room();
        if (n) std::memcpy(tail(), bytes.data(), n);
        size_ += n;
        return n;
    }
    // Keeps the first n bytes (n ≤ size()).
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }

private:
    friend class BufferPool;
    PooledBuffer(std::shared_ptr<BufferPool> pool, std::unique_ptr<char[]> data, std::size_t capacity)
        : pool_(std::move(pool)), data_(std::move(data)), capacity_(capacity) {}
    inline void give_back();

    std::shared_ptr<BufferPool> pool_;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    static std::shared_ptr<BufferPool> create(std::size_t buffer_capacity, std::size_t keep) {
        return std::shared_ptr<BufferPool>(new BufferPool(buffer_capacity, keep));
    }

    // An empty buffer of buffer_capacity() bytes: an idle one, or a new one.
    PooledBuffer acquire() {
        std::unique_ptr<char[]> data;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                data = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!data) data = std::make_unique_for_overwrite<char[]>(capacity_);
        return PooledBuffer(shared_from_this(), std::move(data), capacity_);
    }

    std::size_t buffer_capacity() const { return capacity_; }
    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

private:
    friend class PooledBuffer;
    BufferPool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}

    void give_back(std::unique_ptr<char[]> data) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_) idle_.push_back(std::move(data));
    }

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> idle_;
    std::size_t capacity_;
    std::size_t keep_;
};

inline void PooledBuffer::give_back() {
    if (data_ && pool_) pool_->give_back(std::move(data_));
    data_.reset();
    pool_.reset();
    size_ = 0;
}

}  // namespace wendaro
