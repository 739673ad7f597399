/*
 * Tests mirror admission and the handling of a failed worker, with every network request answered
 * from in-memory tables. Links stands in for probing and sampling: it looks answers up by href and
 * logs each request in order, so tests can check which links were asked and with what byte ranges.
 * The Admission fixture sets up one 10,000-byte main source and runs admit_mirrors to its end. The
 * Refusals fixture feeds handle_worker_failure a manual clock, a link book that writes into notes,
 * route retry state and a tuner, so each test controls time and probe answers between calls.
 */
#include "engine/sources.hpp"

#include "engine/retry.hpp"

#include "tests/support/run_coro.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

// Unwraps the parse result, so every link written in these tests must parse.
Url link(std::string_view text) { return parse_url(text).value(); }

// final_link becomes the probe's url, which the code under test treats as the link to sample and
// download from: in the same.test case the admitted source's effective link is same.test/x, not
// the link that was probed.
ProbeInfo info(std::string_view final_link, std::optional<std::uint64_t> size, bool resumable = true,
               std::optional<std::string> checksum = std::nullopt) {
    ProbeInfo p;
    p.url = link(final_link);
    p.size = size;
    p.resumable = resumable;
    p.checksum = std::move(checksum);
    return p;
}

// Links answered from tables: probe results by link, file bytes by final link, and the
// requests made in order.
struct Links {
    // Keyed by the link as probed; a link missing here gets a 404 from probe().
    std::map<std::string, Result<ProbeInfo, EngineError>> probes;
    // Keyed by the final link, because sampling goes to the probe's url and not to the link that
    // was probed.
    std::map<std::string, std::string> bodies;
    // Checked before bodies, so a link listed here never needs a body.
    std::map<std::string, EngineError> failing_samples;
    std::vector<std::string> probed;
    std::vector<std::string> sampled;

    // The returned callable captures this, so it must not outlive the Links it came from; the
    // fixtures keep Links as a member for that reason.
    ProbeLink probe() {
        return [this](const Url& u) -> boost::asio::awaitable<Result<ProbeInfo, EngineError>> {
            probed.push_back(u.href());
            auto it = probes.find(u.href());
            if (it == probes.end()) co_return EngineError::server_answered(404);
            co_return it->second;
        };
    }
    SampleLink sample() {
        return [this](const Url& u, std::uint64_t start,
                      std::uint64_t len) -> boost::asio::awaitable<Result<std::string, EngineError>> {
            sampled.push_back(u.href() + "@" + std::to_string(start) + "+" + std::to_string(len));
            if (auto f = failing_samples.find(u.href()); f != failing_samples.end()) co_return f->second;
            // bodies.at throws if the final link has no body; substr cuts at the end of the body,
            // so a sample that runs past the end returns fewer bytes.
            co_return Result<std::string, EngineError>{boost::system::in_place_value,
                                                       bodies.at(u.href()).substr(start, len)};
        };
    }
};

// Letter i is 'a' + (i*7 + salt) % 26, so i=1 with salt 0 gives 'h'. The bytes vary along the
// file, so samples taken at different offsets differ from one another.
std::string pattern(std::size_t n, char salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
    return s;
}

// admit passes main to admit_mirrors again, so a test that sets main.checksum before calling admit
// changes the value mirrors are compared against.
struct Admission : ::testing::Test {
    boost::asio::io_context ctx;
    Links links;
    std::deque<Source> sources;
    std::vector<std::string> notes;
    ProbeInfo main = info("https://main.test/f", 10'000);

    // The main source becomes sources[0], so admitted mirrors start at index 1.
    void SetUp() override {
        add_source(sources, link("https://main.test/f"), main);
        links.bodies["https://main.test/f"] = pattern(10'000, 0);
    }
    void admit(std::vector<std::string> mirrors) {
        std::vector<Url> urls;
        for (const auto& m : mirrors) urls.push_back(link(m));
        test::run_coro(ctx, admit_mirrors(urls, main, sources, notes, links.probe(), links.sample()));
    }
};

// When both sides announce a digest, the digests decide without any sampling: m2 is skipped even
// though its bytes equal main's.
TEST_F(Admission, SameAnnouncedDigestAdmitsWithoutSamplesAndAnotherSkipsEvenWithEqualBytes) {
    const std::string a(64, 'a'), b(64, 'b');
    main.checksum = a;
    links.probes.emplace("https://m1.test/f", info("https://m1.test/f", 10'000, true, a));
    links.probes.emplace("https://m2.test/f", info("https://m2.test/f", 10'000, true, b));
    links.bodies["https://m2.test/f"] = links.bodies["https://main.test/f"];
    admit({"https://m1.test/f", "https://m2.test/f"});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1].link.href(), "https://m1.test/f");
    EXPECT_TRUE(links.sampled.empty());
    EXPECT_EQ(notes, std::vector<std::string>{"mirror skipped (different file): m2.test"});
}

// With no announced digest on the mirrors, three 4,096-byte samples are compared pairwise. The two
// mirrors differ in one byte only, so a sample that misses that byte cannot tell them apart.
TEST_F(Admission, WithoutBothDigestsThreeSamplesDecide) {
    links.probes.emplace("https://same.test/f", info("https://same.test/x", 10'000));
    links.bodies["https://same.test/x"] = links.bodies["https://main.test/f"];
    links.probes.emplace("https://other.test/f", info("https://other.test/f", 10'000));
    links.bodies["https://other.test/f"] = links.bodies["https://main.test/f"];
    // Offset 5000 lies inside the middle sample, bytes 2952 to 7047, and outside the last one,
    // bytes 5904 to 9999.
    links.bodies["https://other.test/f"][5000] ^= 1;  // the middle sample differs
    admit({"https://same.test/f", "https://other.test/f"});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1].effective_link().href(), "https://same.test/x");
    EXPECT_EQ(notes, std::vector<std::string>{"mirror skipped (different file): other.test"});
    // The last offset is 10,000 - 4,096 = 5,904 and the middle one is half of that, 2,952. Each
    // offset samples main first and then the mirror.
    const std::vector<std::string> first_mirror = {"https://main.test/f@0+4096",    "https://same.test/x@0+4096",
                                                   "https://main.test/f@2952+4096", "https://same.test/x@2952+4096",
                                                   "https://main.test/f@5904+4096", "https://same.test/x@5904+4096"};
    ASSERT_GE(links.sampled.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(links.sampled.begin(), links.sampled.begin() + 6), first_mirror);
    // A 100-byte file is shorter than one sample, so all three offsets fall back to 0.
    EXPECT_EQ(sample_offsets(100), (std::vector<std::uint64_t>{0, 0, 0}));
}

// The notes come in mirror order, one per reason. A link without an answer gets a 404. A size of
// 9,999 and a server without range support both count as a different file. A failed sample is
// reported with its own error.
TEST_F(Admission, ProbeErrorsOtherSizesAndFailedSamplesSkipWithTheirNotes) {
    links.probes.emplace("https://small.test/f", info("https://small.test/f", 9'999));
    links.probes.emplace("https://norange.test/f", info("https://norange.test/f", 10'000, false));
    links.probes.emplace("https://broken.test/f", info("https://broken.test/f", 10'000));
    links.failing_samples.emplace("https://broken.test/f", EngineError::timed_out("sample"));
    admit({"https://gone.test/f", "https://small.test/f", "https://norange.test/f", "https://broken.test/f"});
    EXPECT_EQ(sources.size(), 1u);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "mirror skipped (server answered 404): gone.test",
                         "mirror skipped (different file): small.test",
                         "mirror skipped (different file): norange.test",
                         "mirror skipped (timed out waiting for sample): broken.test",
                     }));
}

// An entry exactly 60 s old is dropped along with older ones, and a future instant is kept. now
// starts at 1000 h so that now - 61s stays within range.
TEST(PruneRecentFailures, DropsSixtySecondsOldKeepsFuture) {
    const Instant now = Instant{} + 1000h;
    std::vector<Instant> recent = {now - 61s, now - 60s, now - 59s, now + 5s};
    prune_recent_failures(recent, now);
    EXPECT_EQ(recent, (std::vector<Instant>{now - 59s, now + 5s}));
}

// The stored final link is cdn.test/old and a refresh probe answers cdn.test/new, so a refresh
// shows up as a changed effective link and a higher generation.
struct Refusals : ::testing::Test {
    boost::asio::io_context ctx;
    ManualClock clock;
    Links links;
    std::deque<Source> sources;
    std::vector<std::string> notes;
    LinkBook book{&notes, {}, {}};
    RouteRetry retry;
    Tuner tuner = Tuner::start(clock.now(), 32, 8);

    void SetUp() override {
        add_source(sources, link("https://main.test/f"), info("https://cdn.test/old", 10'000));
        links.probes.emplace("https://main.test/f", info("https://cdn.test/new", 10'000));
    }
    void add_mirror() { add_source(sources, link("https://mirror.test/f"), info("https://mirror.test/f", 10'000)); }
    // By default the generation is the source's current one; passing an older one reports a
    // failure that started before a refresh.
    FailureVerdict fail(EngineError e, std::size_t source = 0, std::optional<std::uint64_t> generation = {}) {
        WorkerEnd end{WorkerEndKind::failed, e, source, generation.value_or(sources[source].generation.load())};
        return test::run_coro(ctx, handle_worker_failure(e, end, sources, book, FailedRoute{retry, tuner, 2, 100},
                                                         10'000, true, clock, links.probe()));
    }
};

// The first 403 refreshes once, moves the source to generation 1 and clears the route's wait and
// failure count. The later refusals carry generation 0, so they are stale: they trigger no probe,
// record no further link failure, and only reset not_before to now.
TEST_F(Refusals, ForbiddenRefreshesOnceAndStaleRefusalsAfterItAreIgnored) {
    retry.not_before = clock.now() + 10s;
    auto v = fail(EngineError::server_answered(403));
    EXPECT_EQ(v.outcome, FailureOutcome::retry_later);
    EXPECT_EQ(links.probed, std::vector<std::string>{"https://main.test/f"});
    EXPECT_EQ(sources[0].effective_link().href(), "https://cdn.test/new");
    EXPECT_EQ(sources[0].generation.load(), 1u);
    EXPECT_EQ(retry.not_before, clock.now());
    EXPECT_EQ(retry.failures, 0u);
    EXPECT_EQ(book.last_error, "server answered 403");

    for (std::uint16_t status : {401, 403, 404, 410}) {
        clock.advance(1s);
        retry.not_before = clock.now() + 10s;
        EXPECT_EQ(fail(EngineError::server_answered(status), 0, 0).outcome, FailureOutcome::retry_later);
        EXPECT_EQ(retry.not_before, clock.now());
    }
    EXPECT_EQ(links.probed.size(), 1u);
    EXPECT_EQ(book.recent_link_failures.size(), 1u);
}

// Refreshes happen at 0, 10 and 20 s; the refusal at 30 s ends the download as link_expired
// without probing again.
TEST_F(Refusals, FourthRefusalWithinAMinuteFailsTheLastSourceWithLinkExpired) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fail(EngineError::server_answered(403)).outcome, FailureOutcome::retry_later) << i;
        clock.advance(10s);
    }
    auto v = fail(EngineError::server_answered(403));
    ASSERT_EQ(v.outcome, FailureOutcome::end_download);
    EXPECT_EQ(v.error->kind, EngineErrorKind::link_expired);
    EXPECT_EQ(links.probed.size(), 3u);

    // Once the first refusal is a minute old, refreshing is allowed again.
    clock.advance(31s);
    // At 61 s the refusal from 0 s is more than 60 s old and pruned, so a fourth probe is made.
    EXPECT_EQ(fail(EngineError::server_answered(403)).outcome, FailureOutcome::retry_later);
    EXPECT_EQ(links.probed.size(), 4u);
}

// With a mirror left, the fourth refusal drops source 0 instead of ending the download, and backs
// the route off with one failure and a wait in the future.
TEST_F(Refusals, FourthRefusalDropsTheSourceWhenAMirrorRemains) {
    add_mirror();
    for (int i = 0; i < 3; ++i) fail(EngineError::server_answered(410));
    auto v = fail(EngineError::server_answered(410));
    EXPECT_EQ(v.outcome, FailureOutcome::drop_source);
    EXPECT_TRUE(sources[0].dropped.load());
    EXPECT_EQ(notes, std::vector<std::string>{"a mirror stopped working and was dropped"});
    EXPECT_EQ(retry.failures, 1u);
    EXPECT_GT(retry.not_before, clock.now());
}

// A refresh that shows another size, no range support or an unknown size ends the download as
// file_changed; three refreshes in the same instant stay within the limit.
TEST_F(Refusals, RefreshShowingAnotherSizeOrRangeSupportIsFileChanged) {
    links.probes.insert_or_assign("https://main.test/f", info("https://cdn.test/new", 20'000));
    auto v = fail(EngineError::server_answered(404));
    ASSERT_EQ(v.outcome, FailureOutcome::end_download);
    EXPECT_EQ(v.error->kind, EngineErrorKind::file_changed);

    links.probes.insert_or_assign("https://main.test/f", info("https://cdn.test/new", 10'000, false));
    v = fail(EngineError::server_answered(404));
    ASSERT_EQ(v.outcome, FailureOutcome::end_download);
    EXPECT_EQ(v.error->kind, EngineErrorKind::file_changed);

    links.probes.insert_or_assign("https://main.test/f", info("https://cdn.test/new", std::nullopt));
    v = fail(EngineError::server_answered(404));
    ASSERT_EQ(v.outcome, FailureOutcome::end_download);
    EXPECT_EQ(v.error->kind, EngineErrorKind::file_changed);
}

// A retryable probe error backs the route off and keeps the source. A probe error that is not
// retryable drops the source while a mirror remains.
TEST_F(Refusals, FailedRefreshBacksOffWhenRetryableElseDropsOrFails) {
    add_mirror();
    links.probes.insert_or_assign("https://main.test/f", EngineError::timed_out("response headers"));
    auto v = fail(EngineError::server_answered(403));
    EXPECT_EQ(v.outcome, FailureOutcome::retry_later);
    EXPECT_FALSE(sources[0].dropped.load());
    EXPECT_EQ(retry.failures, 1u);

    links.probes.insert_or_assign("https://main.test/f", EngineError::too_many_redirects());
    v = fail(EngineError::server_answered(403));
    EXPECT_EQ(v.outcome, FailureOutcome::drop_source);
    EXPECT_TRUE(sources[0].dropped.load());

    // The mirror is the last one left: the refusal itself ends the download (LinkExpired only
    // once three refreshes were tried within the minute).
    clock.advance(61s);
    links.probes.emplace("https://mirror.test/f", EngineError::too_many_redirects());
    v = fail(EngineError::server_answered(401), 1);
    ASSERT_EQ(v.outcome, FailureOutcome::end_download);
    EXPECT_EQ(*v.error, EngineError::server_answered(401));
}

// Disk errors, file_changed and a 501 end the download, and the disk error's text is stored in
// retry.error. A 429 asks for fewer requests and lowers the tuner ceiling to 2. Two 429s add one
// note between them, and none of these errors triggers a probe.
TEST_F(Refusals, OtherErrorsAreFatalOrBackTheRouteOff) {
    auto disk = fail(EngineError::disk(IoError::own("full")));
    ASSERT_EQ(disk.outcome, FailureOutcome::end_download);
    EXPECT_EQ(disk.error->kind, EngineErrorKind::disk);
    EXPECT_EQ(retry.error, disk.error->to_string());

    EXPECT_EQ(fail(EngineError::file_changed()).error, EngineError::file_changed());
    EXPECT_EQ(fail(EngineError::server_answered(501)).error, EngineError::server_answered(501));

    auto limited = fail(EngineError::server_answered(429));
    EXPECT_EQ(limited.outcome, FailureOutcome::retry_later);
    EXPECT_TRUE(limited.limit_requests);
    EXPECT_EQ(tuner.ceiling, 2u);
    clock.advance(1s);
    fail(EngineError::server_answered(429));
    EXPECT_EQ(notes, std::vector<std::string>{"server limits requests; using fewer, longer ones"});
    EXPECT_EQ(book.last_error, "server answered 429");
    EXPECT_TRUE(links.probed.empty());
}

}  // namespace
}  // namespace wendaro
