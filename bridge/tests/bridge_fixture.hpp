// A bridge running on its own runtime for one test, with a scripted offer handler.
#pragma once

#include "bridge/lib.hpp"
#include "bridge/token.hpp"
#include "tests/support/raw_http_client.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace wendaro::test {

inline const std::string TEST_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Answers offers from a script (id 7 when the script is empty) and keeps what it was given.
class ScriptedOffers {
public:
    OfferHandler handler() {
        return std::make_shared<const OfferFn>([this](Offer offer) -> Result<std::uint64_t> {
            std::lock_guard lock(mutex_);
            offers_.push_back(std::move(offer));
            if (answers_.empty()) return {boost::system::in_place_value, std::uint64_t{7}};
            auto a = answers_.front();
            answers_.pop_front();
            return a;
        });
    }
    void answer(Result<std::uint64_t> a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(a));
    }
    std::vector<Offer> offers() {
        std::lock_guard lock(mutex_);
        return offers_;
    }

private:
    std::mutex mutex_;
    std::vector<Offer> offers_;
    std::deque<Result<std::uint64_t>> answers_;
};

// A runtime of two worker threads, stopped and joined when the object goes.
class Runtime {
public:
    explicit Runtime(int threads = 2) : work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A bridge on a free loopback port with TEST_TOKEN and a wall clock the test sets (Unix ms).
class RunningBridge {
public:
    static constexpr std::uint64_t START_MS = 1'760'000'000'000;

    explicit RunningBridge(std::string token = TEST_TOKEN)
        : now_(std::make_shared<std::atomic<std::uint64_t>>(START_MS)) {
        auto now = now_;
        auto clock = std::make_shared<const UnixClock>([now] { return now->load(); });
        static constexpr std::array<std::uint16_t, 1> any_port = {0};
        auto started =
            start_bridge(runtime_.executor(), std::move(token), offers_.handler(), any_port, clock, deadlines_);
        if (!started) throw std::runtime_error(started.error().text);
        port_ = started->port;
    }

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    ScriptedOffers& offers() { return offers_; }
    void set_now(std::uint64_t ms) { now_->store(ms); }
    // The steady clock of the head deadline: it moves only when the test moves it.
    ManualClock& deadlines() { return *deadlines_; }
    // Waits until `n` connections wait for a head; false after ten seconds.
    bool wait_for_head_waits(std::size_t n) {
        for (int i = 0; i < 10'000 && deadlines_->sleepers() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return deadlines_->sleepers() >= n;
    }

    // One request on a new connection; fails the test when no reply comes.
    RawResponse call(const std::string& raw) {
        RawHttpClient client(port_);
        EXPECT_TRUE(client.send(raw));
        auto r = client.read_response();
        EXPECT_TRUE(r.has_value()) << "no reply to " << raw.substr(0, 200);
        return r.value_or(RawResponse{});
    }

private:
    ScriptedOffers offers_;  // outlives the runtime that calls it
    std::shared_ptr<ManualClock> deadlines_ = std::make_shared<ManualClock>();
    Runtime runtime_;
    std::shared_ptr<std::atomic<std::uint64_t>> now_;
    std::uint16_t port_ = 0;
};

}  // namespace wendaro::test
