// Rate meters and speed limiters.
//
// RateMeter turns byte counts into a smoothed rate in bytes per second; it belongs to one task
// (a connection worker, the download task) and has no lock. Time is passed in.
//
// Limiter paces bytes to a limit in bytes per second (0: no limit). One is shared, by
// std::shared_ptr, among every connection of every download that uses it (the global limit,
// one per network), on any runtime thread. The limit is an atomic that anyone may store at any
// time; the reservation instant sits under the limiter's own mutex, held only for a few
// arithmetic steps and never across a wait. Time is read and slept through its Clock, which
// must outlive it.
//
// LimitShare is one download's part of a limiter: while several downloads pass bytes through
// one limiter, each is paced to an even share of the limit (a download that takes less than
// its share leaves the rest to the others), whatever its number of connections and the sizes
// of their reads. A share belongs to one download and is used by its connections on any
// thread; its state sits under its limiter's mutex.
#pragma once

#include "platform/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

namespace wendaro {

class LimitShare;

struct RateMeter {
    RateMeter(Duration window, Instant now) : window(window), window_start(now) {}

    Duration window;          // how long a measuring window lasts
    Instant window_start;     // when the current window began
    std::uint64_t bytes = 0;  // counted in the current window; users add what they receive
    double smoothed = 0.0;    // bytes/s, 0.7 of each new window and 0.3 of the old value
    double last = 0.0;        // bytes/s of the last complete window, unsmoothed
    bool has_value = false;   // at least one window has completed
};

// Closes the window when it is due and returns the current rate in bytes/s: the smoothed rate
// once a window has completed; before that a provisional bytes / elapsed (0 during the first
// 50 ms), which is not stored.
double rate_meter_update(RateMeter& meter, Instant now);

// Closes the window at `now` whatever its length (nothing when no time has passed), for meters
// whose windows another meter's windows decide.
void rate_meter_close(RateMeter& meter, Instant now);

class Limiter {
public:
    explicit Limiter(std::uint64_t limit = 0, const Clock& clock = system_clock());
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Bytes per second, 0 for none; takes effect at the next reserve.
    void set_limit(std::uint64_t bytes_per_second) { limit_.store(bytes_per_second, std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }

    // Reserves the next slot of n / limit seconds and returns the instant before which the n
    // bytes may not go on, or nothing when they may go on now. Never waits; with no limit (or
    // n = 0) it takes no lock.
    std::optional<Instant> reserve(std::uint64_t n) {
        if (n == 0) return std::nullopt;
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        if (limit == 0) return std::nullopt;
        return reserve_slot(n, limit);
    }

    // Returns once n bytes may pass: reserve, then sleep until the slot's end when it lies
    // ahead. A wait that is cancelled keeps its reservation: the bytes still count.
    boost::asio::awaitable<void> acquire(std::uint64_t n);

    const Clock& clock() const { return clock_; }

private:
    friend class LimitShare;
    // With `share`, the slot also respects the share's pacing while other shares are active.
    std::optional<Instant> reserve_slot(std::uint64_t n, std::uint64_t limit, LimitShare* share = nullptr);
    // The share's even part of `limit` now (bytes/s), or none while no other share is active.
    std::optional<double> fair_rate(const LimitShare& share, Instant now, std::uint64_t limit) const;

    std::atomic<std::uint64_t> limit_;
    const Clock& clock_;
    std::mutex mutex_;
    Instant next_;                     // end of the last reserved slot; guarded by mutex_
    std::vector<LimitShare*> shares_;  // guarded by mutex_
};

class LimitShare {
public:
    explicit LimitShare(std::shared_ptr<Limiter> limiter);
    ~LimitShare();
    LimitShare(const LimitShare&) = delete;
    LimitShare& operator=(const LimitShare&) = delete;

    // As Limiter::reserve, for this share's bytes.
    std::optional<Instant> reserve(std::uint64_t n) {
        if (n == 0) return std::nullopt;
        const std::uint64_t limit = limiter_->limit();
        if (limit == 0) return std::nullopt;
        return limiter_->reserve_slot(n, limit, this);
    }
    Limiter& limiter() const { return *limiter_; }

private:
    friend class Limiter;
    const std::shared_ptr<Limiter> limiter_;
    // All below under the limiter's mutex.
    Instant next_{};          // end of this share's last slot
    Instant last_use_{};      // its last reservation
    Instant last_wait_{};     // its last reservation that had to wait
    bool waited_ = false;     // last_wait_ is set
    Instant window_start_{};  // of the window its rate is measured over
    std::uint64_t window_bytes_ = 0;
    double rate_ = 0.0;  // bytes/s reserved over its last whole window
};

}  // namespace wendaro
