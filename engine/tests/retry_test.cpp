#include "engine/retry.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

double secs(Duration d) { return Secs(d).count(); }

TEST(IsRetryable, FollowsTheTableOfKindsAndStatuses) {
    struct Case {
        EngineError error;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {EngineError::network(IoError::own("reset")), true},
        {EngineError::http("bad chunk"), true},
        {EngineError::tls("handshake"), true},
        {EngineError::tls_lasting("invalid peer certificate: hostname mismatch"), false},
        {EngineError::timed_out("data"), true},
        {EngineError::server_answered(408), true},
        {EngineError::server_answered(425), true},
        {EngineError::server_answered(429), true},
        {EngineError::server_answered(500), true},
        {EngineError::server_answered(502), true},
        {EngineError::server_answered(503), true},
        {EngineError::server_answered(504), true},
        {EngineError::server_answered(509), true},
        {EngineError::server_answered(404), false},
        {EngineError::server_answered(403), false},
        {EngineError::server_answered(501), false},
        {EngineError::server_answered(505), false},
        {EngineError::server_answered(508), false},
        {EngineError::file_changed(), false},
        {EngineError::link_expired(), false},
        {EngineError::too_many_redirects(), false},
        {EngineError::invalid_url("x"), false},
        {EngineError::unexpected_response("x"), false},
        {EngineError::disk(IoError::own("full")), false},
        {EngineError::no_space(1, 0), false},
        {EngineError::checksum_mismatch("a", "b"), false},
        {EngineError::no_network(), false},
        {EngineError::kept_failing("x"), false},
        {EngineError::cancelled(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.to_string();
}

TEST(Jitter, FactorSpansPointEightToOnePointTwoInSteps) {
    EXPECT_DOUBLE_EQ(jitter_factor(0), 0.8);
    EXPECT_DOUBLE_EQ(jitter_factor(999), 0.8 + 999.0 / 2500.0);
    EXPECT_DOUBLE_EQ(jitter_factor(1000), 0.8);
    EXPECT_DOUBLE_EQ(jitter_factor(500), 1.0);
    EXPECT_NEAR(secs(jittered(10s, 250)), 9.0, 1e-9);
    double lo = 2, hi = 0;
    for (int i = 0; i < 2000; ++i) {
        const double f = secs(jittered(1s));
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    EXPECT_GE(lo, 0.8);
    EXPECT_LT(hi, 1.2);
    EXPECT_LT(lo, 0.85);  // the draws cover the range
    EXPECT_GT(hi, 1.15);
}

TEST(Backoff, DoublesFromOneSecondUpToFifteen) {
    const std::vector<double> expected = {0.5, 1, 2, 4, 8, 15, 15, 15};
    for (std::uint32_t n = 0; n < expected.size(); ++n) EXPECT_DOUBLE_EQ(secs(backoff_delay(n)), expected[n]) << n;
    EXPECT_DOUBLE_EQ(secs(backoff_delay(4'000'000'000u)), 15);
}

struct ProbeRounds : ::testing::Test {
    ManualClock clock;
    Instant started = clock.now();
    std::uint32_t attempts = 0;
    std::vector<std::string> notes = {"old note", "another"};
};

TEST_F(ProbeRounds, TimeoutsWaitAboutOneTwoFourEightThenFifteenSeconds) {
    const std::vector<double> base = {1, 2, 4, 8, 15, 15, 15};
    for (std::size_t i = 0; i < base.size(); ++i) {
        auto wait = probe_round_failed(attempts, notes, EngineError::timed_out("response headers"), clock.now(),
                                       started, std::nullopt);
        ASSERT_EQ(wait.outcome, FailureOutcome::retry_later);
        EXPECT_GE(secs(wait.delay), std::max(1.0, 0.8 * base[i]) - 1e-9) << i;
        EXPECT_LT(secs(wait.delay), 1.2 * base[i]) << i;
        EXPECT_EQ(attempts, i + 1);
        clock.advance(wait.delay);
    }
    EXPECT_EQ(notes, std::vector<std::string>{"probe failed: timed out waiting for response headers"});
}

TEST_F(ProbeRounds, RetryAfterIsWaitedAsGivenButNeverBelowOneSecond) {
    auto seven =
        probe_round_failed(attempts, notes, EngineError::server_answered(503, 7s), clock.now(), started, std::nullopt);
    ASSERT_EQ(seven.outcome, FailureOutcome::retry_later);
    EXPECT_EQ(seven.delay, 7s);
    EXPECT_EQ(notes, std::vector<std::string>{"probe failed: server answered 503"});

    auto zero =
        probe_round_failed(attempts, notes, EngineError::server_answered(503, 0s), clock.now(), started, std::nullopt);
    ASSERT_EQ(zero.outcome, FailureOutcome::retry_later);
    EXPECT_EQ(zero.delay, 1s);
    EXPECT_EQ(attempts, 2u);
}

TEST_F(ProbeRounds, EndsOnAnErrorThatIsNotRetriedOrOnceGiveUpTimeHasPassed) {
    auto not_found = probe_round_failed(attempts, notes, EngineError::server_answered(404), clock.now(), started, 60s);
    ASSERT_EQ(not_found.outcome, FailureOutcome::end_download);
    EXPECT_EQ(not_found.error, EngineError::server_answered(404));
    EXPECT_EQ(attempts, 0u);
    EXPECT_EQ(notes.size(), 2u);

    clock.advance(60s);
    EXPECT_EQ(probe_round_failed(attempts, notes, EngineError::timed_out("data"), clock.now(), started, 60s).outcome,
              FailureOutcome::retry_later);
    clock.advance(1s);
    auto gave_up = probe_round_failed(attempts, notes, EngineError::timed_out("data"), clock.now(), started, 60s);
    ASSERT_EQ(gave_up.outcome, FailureOutcome::end_download);
    EXPECT_EQ(gave_up.error->kind, EngineErrorKind::kept_failing);
    EXPECT_EQ(gave_up.error->to_string(), "the server kept failing: timed out waiting for data");
}

struct RouteBackOffs : ::testing::Test {
    ManualClock clock;
    RouteRetry route;
    Tuner tuner = Tuner::start(clock.now(), 32, 8);
};

TEST_F(RouteBackOffs, FailuresTogetherCountOnceAndDataBetweenStartsAFreshRun) {
    back_off_route(route, tuner, EngineError::network(IoError::own("reset")), clock.now(), 3, 1000);
    clock.advance(200ms);
    back_off_route(route, tuner, EngineError::network(IoError::own("reset")), clock.now(), 2, 1000);
    EXPECT_EQ(route.failures, 1u);

    clock.advance(400ms);
    auto second = back_off_route(route, tuner, EngineError::timed_out("data"), clock.now(), 1, 1000);
    EXPECT_EQ(route.failures, 2u);
    EXPECT_GE(secs(second.delay), 1.6);
    EXPECT_LT(secs(second.delay), 2.4);
    EXPECT_EQ(route.not_before, clock.now() + second.delay);

    clock.advance(5s);
    note_route_progress(route, 1000, 1500);
    EXPECT_EQ(route.failures, 0u);
    back_off_route(route, tuner, EngineError::timed_out("data"), clock.now(), 0, 1500);
    EXPECT_EQ(route.failures, 1u);

    // Data in between without a tick that saw it still starts a new run.
    clock.advance(2s);
    back_off_route(route, tuner, EngineError::timed_out("data"), clock.now(), 0, 1500);
    EXPECT_EQ(route.failures, 2u);
    clock.advance(2s);
    back_off_route(route, tuner, EngineError::timed_out("data"), clock.now(), 0, 9000);
    EXPECT_EQ(route.failures, 1u);
    EXPECT_EQ(tuner.ceiling, 32u);  // no refusal, no tuner back-off
}

// An answer cut at the same byte every time: the bytes before it, fetched again or by other
// connections, heal the route for a tick but do not start a fresh run of failures.
TEST_F(RouteBackOffs, AFailureAtTheOffsetOfTheLastCountsOnWhateverCameInBetween) {
    const EngineError cut = EngineError::http("end of file");
    const std::uint64_t at = 4 << 20;
    std::uint64_t bytes = at;
    const double expected[] = {1, 2, 4, 8, 15, 15};
    for (std::uint32_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE("failure " + std::to_string(n));
        auto b = back_off_route(route, tuner, cut, clock.now(), 0, bytes, at);
        EXPECT_EQ(route.failures, n);
        EXPECT_GE(secs(b.delay), 0.8 * expected[n - 1]);
        EXPECT_LT(secs(b.delay), 1.2 * expected[n - 1]);
        clock.advance(b.delay);
        note_route_progress(route, bytes, bytes + at);  // the same bytes once more
        bytes += at;
        EXPECT_EQ(route.failures, 0u);
    }
    // Connections cut there together count once.
    back_off_route(route, tuner, cut, clock.now(), 1, bytes, at);
    back_off_route(route, tuner, cut, clock.now() + 100ms, 0, bytes, at);
    EXPECT_EQ(route.failures, 7u);
    // A failure elsewhere after new bytes is a fresh run.
    clock.advance(20s);
    back_off_route(route, tuner, cut, clock.now(), 0, bytes + 1, at + 1);
    EXPECT_EQ(route.failures, 1u);
}

TEST_F(RouteBackOffs, TooManyRequestsBacksOffHardAndSwitchesToWholeRangesWithOneNote) {
    std::vector<std::string> notes;
    Scheduler scheduler;
    for (int i = 0; i < 5; ++i) {
        auto b = back_off_route(route, tuner, EngineError::server_answered(429), clock.now(), 4 - (i % 5), 0);
        EXPECT_TRUE(b.limit_requests);
        if (i == 0) {
            EXPECT_EQ(tuner.ceiling, 4u);  // back_off with the 5 that ran, the refused one included
            EXPECT_EQ(tuner.cooldown, 15s);
            EXPECT_GE(secs(b.delay), 3.2);
            EXPECT_LT(secs(b.delay), 4.8);
        }
        if (b.limit_requests) {
            limit_requests(scheduler);
            add_note_once(notes, limits_requests_note, "limits requests");
        }
    }
    EXPECT_EQ(notes, std::vector<std::string>{"server limits requests; using fewer, longer ones"});
    EXPECT_EQ(scheduler.min_chunk, UINT64_MAX);
    EXPECT_EQ(scheduler.max_chunk, UINT64_MAX);
    EXPECT_EQ(scheduler.default_chunk, UINT64_MAX);
    EXPECT_EQ(scheduler.min_split, 8u << 20);
    EXPECT_DOUBLE_EQ(scheduler.steal_unit, 10.0);
    EXPECT_FALSE(scheduler.tail_splits);
    EXPECT_FALSE(add_note_once(notes, "the server limits requests a lot", "limits requests"));
}

TEST_F(RouteBackOffs, ServiceUnavailableWaitsHalfASecondWhileOthersRunElseLonger) {
    auto others = back_off_route(route, tuner, EngineError::server_answered(503), clock.now(), 3, 0);
    EXPECT_FALSE(others.limit_requests);
    EXPECT_GE(secs(others.delay), 0.4);
    EXPECT_LT(secs(others.delay), 0.6);
    EXPECT_EQ(tuner.ceiling, 3u);
    EXPECT_EQ(tuner.cooldown, 1s);

    RouteRetry last;
    auto alone = back_off_route(last, tuner, EngineError::server_answered(509), clock.now(), 0, 0);
    EXPECT_GE(secs(alone.delay), 3.2);
    EXPECT_LT(secs(alone.delay), 4.8);

    // Later failures of the same kind climb 8, 16, 32 and then stay at 60 s.
    const std::vector<double> climb = {8, 16, 32, 60, 60};
    for (double expected : climb) {
        clock.advance(61s);
        auto b = back_off_route(last, tuner, EngineError::server_answered(503), clock.now(), 0, 0);
        EXPECT_GE(secs(b.delay), 0.8 * expected);
        EXPECT_LT(secs(b.delay), 1.2 * expected);
    }
}

TEST_F(RouteBackOffs, RetryAfterIsTakenWithoutJitterAndAtLeastOneSecond) {
    auto seven = back_off_route(route, tuner, EngineError::server_answered(503, 7s), clock.now(), 2, 0);
    EXPECT_EQ(seven.delay, 7s);
    EXPECT_EQ(route.not_before, clock.now() + 7s);
    clock.advance(1s);
    auto zero = back_off_route(route, tuner, EngineError::server_answered(429, 0s), clock.now(), 0, 0);
    EXPECT_EQ(zero.delay, 1s);
    EXPECT_TRUE(zero.limit_requests);
}

TEST_F(RouteBackOffs, SleepClearsTheBackOff) {
    back_off_route(route, tuner, EngineError::timed_out("data"), clock.now(), 0, 0);
    route.error = "timed out waiting for data";
    reset_after_sleep(route, clock.now());
    EXPECT_EQ(route.failures, 0u);
    EXPECT_EQ(route.not_before, clock.now());
}

TEST(RouteProgress, OnlyBytesBeyondTheLastFailureHeal) {
    RouteRetry route;
    route.failures = 2;
    route.last_failure_at = Instant{} + 1h;
    route.bytes_at_failure = 500;
    route.error = "x";
    note_route_progress(route, 400, 500);  // grew, but not past the failure
    EXPECT_EQ(route.failures, 2u);
    note_route_progress(route, 500, 500);
    EXPECT_EQ(route.failures, 2u);
    note_route_progress(route, 500, 501);
    EXPECT_EQ(route.failures, 0u);
    EXPECT_FALSE(route.error);
}

TEST(Stall, GivesUpOnlyAfterTheTimeWithTheLastErrorOrNoData) {
    const Instant t0 = Instant{} + 1h;
    EXPECT_FALSE(stalled_too_long(t0 + 1000s, t0, std::nullopt, std::nullopt));
    EXPECT_FALSE(stalled_too_long(t0 + 60s, t0, 60s, std::nullopt));
    auto none = stalled_too_long(t0 + 61s, t0, 60s, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->to_string(), "the server kept failing: no data received");
    auto last = stalled_too_long(t0 + 61s, t0, 60s, std::string("server answered 503"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->to_string(), "the server kept failing: server answered 503");
}

enum class Control { run, pause, cancel };

struct NetworkWaits : ::testing::Test {
    boost::asio::io_context ctx;
    ManualClock clock;
    std::optional<NetworkWait> result;

    template <class R, class C>
    void start(WatchReceiver<R>& routes, WatchReceiver<C>& control) {
        boost::asio::co_spawn(
            ctx, [&]() -> boost::asio::awaitable<void> { result = co_await wait_for_network(routes, control, clock); },
            boost::asio::detached);
        step();
    }
    void step() {
        ctx.restart();
        ctx.poll();
    }
};

TEST_F(NetworkWaits, EndsWhenARouteAppearsOrTheControlChanges) {
    auto [routes_tx, routes_rx] = make_watch(std::vector<int>{});
    auto [control_tx, control_rx] = make_watch(Control::run);
    start(routes_rx, control_rx);
    clock.advance(10s);
    step();
    EXPECT_FALSE(result);
    routes_tx.send({1});
    step();
    EXPECT_EQ(result, NetworkWait::changed);

    result.reset();
    start(routes_rx, control_rx);
    EXPECT_FALSE(result);
    control_tx.send(Control::pause);
    step();
    EXPECT_EQ(result, NetworkWait::changed);
}

TEST_F(NetworkWaits, FailsAfterOneSecondOnlyWhenTheRoutesWereGoneAtTheStart) {
    auto [control_tx, control_rx] = make_watch(Control::run);
    {
        auto [routes_tx, routes_rx] = make_watch(std::vector<int>{});
        start(routes_rx, control_rx);
        { auto gone = std::move(routes_tx); }  // the updater goes away during the wait
        step();
        clock.advance(5s);
        step();
        EXPECT_FALSE(result);  // still waits, for the control alone
        control_tx.send(Control::run);
        step();
        EXPECT_EQ(result, NetworkWait::changed);

        result.reset();
        start(routes_rx, control_rx);
        clock.advance(999ms);
        step();
        EXPECT_FALSE(result);
        clock.advance(1ms);
        step();
        EXPECT_EQ(result, NetworkWait::no_network);

        // A control change within the second still wins.
        result.reset();
        start(routes_rx, control_rx);
        control_tx.send(Control::cancel);
        step();
        EXPECT_EQ(result, NetworkWait::changed);
    }
}

TEST(WaitOrControl, EndsAtTheDeadlineOrAtAControlChange) {
    boost::asio::io_context ctx;
    ManualClock clock;
    auto [control_tx, control_rx] = make_watch(Control::run);
    std::optional<bool> changed;
    auto start = [&](Instant deadline) {
        changed.reset();
        boost::asio::co_spawn(
            ctx,
            [&, deadline]() -> boost::asio::awaitable<void> {
                changed = co_await wait_or_control(control_rx, clock, deadline);
            },
            boost::asio::detached);
        ctx.restart();
        ctx.poll();
    };
    start(clock.now() + 7s);
    clock.advance(6s);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(changed);
    clock.advance(1s);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(changed, false);

    start(clock.now() + 7s);
    control_tx.send(Control::pause);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(changed, true);

    { auto gone = std::move(control_tx); }
    start(clock.now() + 2s);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(changed);  // the control's end alone does not end the wait
    clock.advance(2s);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(changed, false);
}

}  // namespace
}  // namespace wendaro
