/*
 * Tests the diagnostics output. It checks the line format built from a Unix time, a source name
 * and text. It also checks the report made when a detached coroutine ends by an exception, and the
 * swapping of the global sink that reports go to. CapturedReports collects reported lines as
 * "source: text".
 */
#include "platform/async/diagnostics.hpp"
#include "tests/support/reports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

namespace wendaro::test {
namespace {

TEST(Diagnostics, LineNamesTheUtcTimeAndTheSource) {
    // Seconds since the epoch become an ISO-8601 UTC timestamp with a Z suffix, followed by the
    // program tag, the source and the text, joined by ": ".
    EXPECT_EQ(diagnostics_line(0, "manager", "save failed"), "1970-01-01T00:00:00Z wendaro: manager: save failed");
    EXPECT_EQ(diagnostics_line(1'760'000'000, "job 3", "x"), "2025-10-09T08:53:20Z wendaro: job 3: x");
}

TEST(Diagnostics, DetachedTaskThatThrowsIsReportedUnderItsName) {
    CapturedReports reports;
    boost::asio::io_context io;
    spawn_detached(io.get_executor(), "accept loop", []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("descriptor table full");
        co_return;
    }());
    // A task that ends normally reports nothing.
    spawn_detached(io.get_executor(), "quiet", []() -> boost::asio::awaitable<void> { co_return; }());
    spawn_detached(io.get_executor(), "odd", []() -> boost::asio::awaitable<void> {
        // A thrown value that is not a std::exception is reported as unknown exception.
        throw 42;
        co_return;
    }());
    io.run();
    EXPECT_EQ(reports.lines(), (std::vector<std::string>{"accept loop: ended by an exception: descriptor table full",
                                                         "odd: ended by an exception: unknown exception"}));
}

TEST(Diagnostics, ReplacedSinkIsPutBack) {
    std::vector<std::string> outer;
    // set_diagnostics_sink returns the sink it replaced. The test puts that sink back at the end,
    // so later tests are unaffected.
    auto before = set_diagnostics_sink([&](std::string_view s, std::string_view t) { outer.emplace_back(t); });
    {
        CapturedReports inner;
        // While CapturedReports lives, reports go to it rather than to the outer sink. Once it
        // ends, the outer sink receives them again.
        report("a", "inner");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"a: inner"});
    }
    report("a", "outer");
    set_diagnostics_sink(std::move(before));
    EXPECT_EQ(outer, std::vector<std::string>{"outer"});
}

}  // namespace
}  // namespace wendaro::test
