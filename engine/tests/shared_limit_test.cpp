// Downloads under one global speed limit, whole, against the test server on loopback.
#include "engine/download.hpp"

#include "tests/support/download_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes a download had written at each of its reports.
struct Written {
    std::vector<std::pair<Clock::time_point, std::uint64_t>> reports;
    // Bytes written between two instants, from the reports nearest before each.
    std::uint64_t between(Clock::time_point a, Clock::time_point b) const {
        std::uint64_t at_a = 0, at_b = 0;
        for (const auto& [t, done] : reports) {
            if (t <= a) at_a = done;
            if (t <= b) at_b = done;
        }
        return at_b - at_a;
    }
};

// One download runs alone for 3 s under a limit of 500 KB/s; a second one is added. Over the
// 5 s from 2 s after that each gets about half the limit: the newcomer used to get 1 % of it.
TEST(SharedLimit, ADownloadAddedBesideARunningOneGetsAnEvenShareWithinSeconds) {
    test::TempDir dir;
    test::TestServer server;
    server.file("/a.bin", {.content = test::Content::seeded(16 << 20, 1)});
    server.file("/b.bin", {.content = test::Content::seeded(16 << 20, 2)});
    DownloadOptions options = test::download_options();
    constexpr std::uint64_t limit = 500'000;
    options.limiter->set_limit(limit);
    auto routes = make_watch(std::vector<Route>{default_route(test::default_limiters())});
    auto control_a = make_watch(JobControl::run);
    auto control_b = make_watch(JobControl::run);
    Written a, b;
    auto job = [&](const char* path) {
        Job j;
        j.urls.push_back(*parse_url(server.url(path)));
        j.dir = dir.path() / "out";
        return j;
    };
    auto sink = [](Written& w) {
        return [&w](Snapshot s) {
            if (s.phase == Phase::downloading) w.reports.emplace_back(Clock::now(), s.done);
        };
    };
    asio::io_context io;
    auto ended = [](std::exception_ptr e, Result<Outcome, EngineError> r) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(r && std::holds_alternative<Cancelled>(*r)) << (r ? "" : r.error().to_string());
    };
    asio::co_spawn(io, run_download(job("/a.bin"), options, routes.second, control_a.second, sink(a)), ended);
    std::optional<Clock::time_point> added;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 3s);
            co_await timer.async_wait(asio::use_awaitable);
            added = Clock::now();
            asio::co_spawn(io, run_download(job("/b.bin"), options, routes.second, control_b.second, sink(b)), ended);
            timer.expires_after(7s);
            co_await timer.async_wait(asio::use_awaitable);
            control_a.first.send(JobControl::cancel);
            control_b.first.send(JobControl::cancel);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(added);
    const double first = static_cast<double>(a.between(*added + 2s, *added + 7s)) / 5.0;
    const double second = static_cast<double>(b.between(*added + 2s, *added + 7s)) / 5.0;
    EXPECT_GT(second, 0.35 * limit) << "the first got " << first << " B/s";
    EXPECT_LT(first, 0.65 * limit) << "the second got " << second << " B/s";
    EXPECT_LT(first + second, 1.1 * limit);
}

}  // namespace
}  // namespace wendaro
