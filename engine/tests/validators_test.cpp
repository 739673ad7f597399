// What the range requests of a download carry as If-Range, and how answers are judged against
// the validators the first answer gave.
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

using ValidatorTest = test::DownloadFixture;

constexpr std::uint64_t size = 12 << 20;  // above 5 MiB: range requests follow the first answer
// Every served file carries this Last-Modified; a Date a minute later makes that date strong,
// while a Date in the same second leaves it weak.
const std::string modified = "Thu, 17 Dec 2026 10:00:00 GMT";
const std::string a_minute_later = "Thu, 17 Dec 2026 10:01:00 GMT";

TEST_F(ValidatorTest, RangeRequestsSendAStrongEtagElseOnlyAStrongDate) {
    struct Case {
        const char* what;
        std::optional<std::string> etag;
        std::optional<std::string> date;
        // The If-Range every request after the first must carry; nullopt means none is sent.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"strong tag", "\"v1\"", a_minute_later, "\"v1\""},
        {"strong tag, date of the same second", "\"v1\"", modified, "\"v1\""},
        {"weak tag, strong date", "W/\"v1\"", a_minute_later, std::nullopt},
        {"no tag, strong date", std::nullopt, a_minute_later, modified},
        {"no tag, date of the same second", std::nullopt, modified, std::nullopt},
        {"no tag, no date in the answer", std::nullopt, std::nullopt, std::nullopt},
        {"no tag, unreadable date", std::nullopt, "Thursday, 17-Dec-26 10:01:00 GMT", std::nullopt},
    };
    auto content = test::Content::seeded(size, 31);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own path, such as "/v0.bin", so requests_for counts only that case's
        // requests.
        const std::string path = "/v" + std::to_string(n++) + ".bin";
        test::FileSpec file{.content = content, .etag = c.etag, .last_modified = modified};
        // The Date header is added only when the case has one; without it the date cannot be
        // judged strong, so no If-Range is expected.
        if (c.date) file.headers.push_back({"date", *c.date});
        server.file(path, file);
        auto r = run(job_for(path));
        ASSERT_TRUE(r) << r.error().to_string();
        auto requests = server.requests_for(path);
        // The file's size forces at least one range request after the first answer, so there is
        // always a request to check.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("if-range"), nullptr);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            const std::string* sent = requests[i].header("if-range");
            EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, c.expected) << "request " << i;
        }
        // substr(1) drops the leading slash, so "/v0.bin" maps to the output file "v0.bin".
        auto digest = hash_file(out(path.substr(1)), HashAlgo::sha256);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, test::sha256_hex(content));
    }
}

TEST_F(ValidatorTest, AWholeAnswerIsAChangeOnlyWhenItsValidatorsDiffer) {
    auto content = test::Content::seeded(size, 32);
    struct Case {
        const char* what;
        std::optional<std::string> later_etag;
        // The exact text the failed run must report.
        std::string error;
    };
    const Case cases[] = {
        {"same tag: the server only ignored the range", "\"v1\"",
         "unexpected response: server ignored the range request"},
        {"other tag", "\"v2\"", "the file changed on the server while downloading"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/w" + std::to_string(n++) + ".bin";
        test::FileSpec first{.content = content, .etag = "\"v1\"", .last_modified = modified};
        test::FileSpec later{
            .content = content, .ranges = test::RangeMode::ignore, .etag = c.later_etag, .last_modified = modified};
        // Only the first request on the path (on_path == 1) is served from `first`; every later
        // one gets `later`, which ignores the Range header and answers with the whole file.
        server.on(path, [first, later](const test::Request& req) {
            return req.on_path == 1 ? test::serve_file(first, req) : test::serve_file(later, req);
        });
        auto r = run(job_for(path));
        // Both cases must fail; only the tag of the whole answer decides which error is reported.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace wendaro
