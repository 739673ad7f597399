/*
 * Tests the probe that learns a download's size, resumability, validators, checksum and file name,
 * along with the header readers and the ranged sample request. Small helpers build a probe call, a
 * bare response with chosen headers, and a one-byte 206 reply. Each probe test starts a TestServer
 * and wires paths to files, fixed statuses, redirects or handlers. It then probes a URL and checks
 * both the returned info or error and the requests the server recorded, so the count, range and
 * connection of each request are part of what is tested.
 */
#include "engine/probe.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wendaro::test;

// Builds one probe call with the quick test config and an empty third argument, and runs it
// through run_fresh.
Result<ProbeInfo, EngineError> probe_of(const std::string& text) {
    return run_fresh(probe(link(text), quick_config(), std::nullopt));
}

// The status defaults to 200, so header-reader tests only list the fields they need.
HttpResponse with(std::vector<HeaderField> headers, unsigned status = 200) {
    return HttpResponse{status, std::move(headers)};
}

// A 206 answer with the given content-range and a one-byte body.
Reply partial(std::string content_range) {
    return Reply::text(206, "x", {{"content-range", std::move(content_range)}});
}

TEST(HeaderReaders, ParseNumbersRangesAndDelays) {
    // Blanks around the number and a leading plus sign are accepted.
    EXPECT_EQ(parse_u64(" +42 "), 42u);
    // The largest 64-bit value parses. One more, in the next row, is rejected instead of wrapping.
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "1 2", "18446744073709551616", "0x10", "1.0"})
        EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;

    // Both the space and the equals form after "bytes" parse. A total of "*" gives no size.
    EXPECT_EQ(parse_content_range(with({{"content-range", "bytes 0-99/100"}})), (ContentRange{0, 99, 100}));
    EXPECT_EQ(parse_content_range(with({{"content-range", "bytes=5-9/*"}})), (ContentRange{5, 9, std::nullopt}));
    // The unit must be lowercase "bytes", and every part must be present and numeric.
    for (const char* bad : {"0-99/100", "bytes 0-99", "bytes x-9/10", "Bytes 0-1/2", "bytes 0-\x01/2"})
        EXPECT_EQ(parse_content_range(with({{"content-range", bad}})), std::nullopt) << bad;

    EXPECT_EQ(parse_retry_after(with({{"retry-after", "30"}})), 30s);
    // Delays in seconds are capped: 600 becomes 120 s.
    EXPECT_EQ(parse_retry_after(with({{"retry-after", "600"}})), 120s);
    // The date form of Retry-After gives no delay.
    EXPECT_EQ(parse_retry_after(with({{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}})), std::nullopt);
    EXPECT_EQ(content_length(with({{"content-length", "5000"}})), 5000u);
    // A value holding bytes outside ASCII is not returned as text.
    EXPECT_EQ(header_text(with({{"x", "caf\xc3\xa9"}}), "x"), std::nullopt);

    using namespace std::chrono;
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), sys_days(1994y / 11 / 6) + 8h + 49min + 37s);
    // Only the fixed GMT date form is read. The two older forms, an impossible day, another zone
    // name and hour 24 are all refused.
    for (const char* bad :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 24:00:00 GMT"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(HeaderReaders, TakeTheFirstValidAnnouncedSha256) {
    // hex and b64 encode the same 32 bytes, so every valid row expects the lowercase hex.
    const std::string hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string b64 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::vector<HeaderField> headers;
        std::optional<std::string> expected;
    };
    // Headers are tried in order and the first valid value wins. A value that is too short, has a
    // non-hex digit, lacks base64 padding or decodes to other than 32 bytes is passed over. Hex is
    // trimmed and lowercased. Digest and Repr-Digest are searched for their sha-256 entry in any
    // letter case, and Repr-Digest wraps the value in colons.
    const Case cases[] = {
        {{{"x-checksum-sha256", hex}}, hex},
        {{{"x-amz-meta-sha256", " " + upper + " "}}, hex},
        {{{"x-checksum-sha256", hex.substr(1)}, {"x-goog-meta-sha256", hex}}, hex},  // 63 digits skipped
        {{{"repr-digest", "sha-512=:AAAA:, sha-256=:" + b64 + ":"}}, hex},
        {{{"digest", "SHA-256=" + b64}}, hex},
        {{{"digest", "sha-256=" + b64.substr(0, b64.size() - 1)}}, std::nullopt},  // padding missing
        {{{"digest", "md5=AAAA"}}, std::nullopt},
        {{{"repr-digest", "sha-256=:AAAA:"}}, std::nullopt},  // not 32 bytes
        {{{"x-checksum-sha256", "zz" + hex.substr(2)}, {"digest", "sha-256=:" + b64 + ":"}}, hex},
    };
    // The first header's value labels a failing row.
    for (const auto& c : cases) EXPECT_EQ(announced_sha256(with(c.headers)), c.expected) << c.headers[0].value;
}

TEST(Probe, LearnsSizeAndResumabilityFromTheFirstByte) {
    TestServer server;
    // Each handler answers the bytes=0-0 request with one byte and a total of 1234, and the size
    // is read from that total.
    server.on("/spaced", [](const Request&) { return partial("bytes 0-0/1234"); });
    server.on("/equals", [](const Request&) { return partial("bytes=0-0/1234"); });
    // More than asked: BusyBox httpd answers every range to the end of the file.
    server.on("/loose", [](const Request&) { return partial("bytes 0-1233/1234"); });
    server.file("/one", FileSpec{.content = Content::text("z"), .etag = "\"e\""});
    // With no Content-Disposition, the name is the last path segment.
    for (const char* path : {"/spaced", "/equals", "/loose"}) {
        auto info = probe_of(server.url(path));
        ASSERT_TRUE(info) << path;
        EXPECT_EQ(info->size, 1234u);
        EXPECT_TRUE(info->resumable);
        EXPECT_EQ(info->file_name, std::string(path).substr(1));
    }
    auto one = probe_of(server.url("/one"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size, 1u);
    EXPECT_TRUE(one->resumable);
    // A one-byte file has no byte 1 to ask for, so its ETag stays unconfirmed.
    EXPECT_FALSE(one->etag_confirmed);
    EXPECT_EQ(server.requests_for("/one").size(), 1u);  // no confirmation for a one-byte file

    // An unknown total, an end past the last byte, a start other than 0 and a zero total each make
    // the range unusable.
    for (const char* bad : {"bytes 0-0/*", "bytes 0-1234/1234", "bytes 1-1/1234", "bytes 0-0/0"}) {
        server.on("/bad", [bad](const Request&) { return partial(bad); });
        auto info = probe_of(server.url("/bad"));
        ASSERT_FALSE(info) << bad;
        EXPECT_EQ(info.error().to_string(), "unexpected response: unusable Content-Range in probe");
    }
}

TEST(Probe, EmptyFilesAndPlainAnswers) {
    TestServer server;
    server.file("/empty", FileSpec{.content = Content::text("")});
    server.on("/unsatisfiable", [](const Request&) {
        return Reply::text(416, "", {{"content-range", "bytes */1000"}});
    });
    server.file("/whole", FileSpec{.content = Content::seeded(5000), .ranges = test::RangeMode::ignore});
    server.on("/no-length", [](const Request&) {
        Reply r = Reply::text(200, "abc");
        r.content_length = false;
        return r;
    });
    const struct {
        const char* path;
        std::optional<std::uint64_t> size;
    } answered[] = {{"/empty", 0}, {"/whole", 5000}, {"/no-length", std::nullopt}};
    // None of these is resumable. The empty file has size 0, the server ignoring ranges gives its
    // full length, and the answer without Content-Length gives no size.
    for (const auto& a : answered) {
        auto info = probe_of(server.url(a.path));
        ASSERT_TRUE(info) << a.path;
        EXPECT_EQ(info->size, a.size) << a.path;
        EXPECT_FALSE(info->resumable) << a.path;
    }
    // A 416 is an error even though its Content-Range announces a total.
    auto unsatisfiable = probe_of(server.url("/unsatisfiable"));
    ASSERT_FALSE(unsatisfiable);
    EXPECT_EQ(unsatisfiable.error().to_string(), "server answered 416");
}

TEST(Probe, FallsBackToAPlainGetAfter403) {
    TestServer server;
    server.on("/f", [](const Request& r) {
        // Only ranged requests are refused. The probe retries once without Range and takes the
        // size from the full answer.
        if (r.header("range") != nullptr) return Reply::text(403, "no ranges");
        return Reply::text(200, std::string(777, 'a'));
    });
    auto info = probe_of(server.url("/f"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 777u);
    EXPECT_FALSE(info->resumable);
    auto requests = server.requests_for("/f");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[0].header("range"), "bytes=0-0");
    EXPECT_EQ(requests[1].header("range"), nullptr);
}

TEST(Probe, ReportsServerAnswersWithTheirDelay) {
    TestServer server;
    server.status("/busy", 503, {{"retry-after", "600"}});
    server.status("/dated", 503, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    auto busy = probe_of(server.url("/busy"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, EngineErrorKind::server_answered);
    EXPECT_EQ(busy.error().status, 503);
    // The 600 s delay is capped at 120 s and carried as milliseconds in the error.
    EXPECT_EQ(busy.error().retry_after, std::chrono::milliseconds(120s));
    auto dated = probe_of(server.url("/dated"));
    ASSERT_FALSE(dated);
    EXPECT_EQ(dated.error().retry_after, std::nullopt);
}

TEST(Probe, ConfirmsAStrongEtagWithASecondByteOnTheSameConnection) {
    TestServer server;
    const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
    Content content = Content::seeded(1000);
    // The checksum header is 64 uppercase hex digits and is reported lowercased.
    server.file("/same", FileSpec{.content = content,
                                  .etag = "\"v1\"",
                                  .last_modified = lm,
                                  .headers = {{"x-checksum-sha256", std::string(64, 'A')}}});
    // The ETag changes from the second request on, so the confirming byte sees another one and the
    // ETag is dropped.
    server.file("/changing", FileSpec{.content = content, .etag = "\"v1\"", .change_at = 2, .changed_etag = "\"v2\""});
    // A weak ETag is not kept and gets no confirming request, so only one request reaches the
    // server.
    server.file("/weak", FileSpec{.content = content, .etag = "W/\"v1\""});

    auto same = probe_of(server.url("/same"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->etag, "\"v1\"");
    EXPECT_TRUE(same->etag_confirmed);
    EXPECT_EQ(same->last_modified, lm);
    EXPECT_EQ(same->checksum, std::string(64, 'a'));
    auto requests = server.requests_for("/same");
    ASSERT_EQ(requests.size(), 2u);
    // Confirmation asks for byte 1 and reuses the first request's connection.
    EXPECT_EQ(*requests[1].header("range"), "bytes=1-1");
    EXPECT_EQ(requests[1].connection, requests[0].connection);

    auto changing = probe_of(server.url("/changing"));
    ASSERT_TRUE(changing);
    EXPECT_EQ(changing->etag, std::nullopt);
    EXPECT_FALSE(changing->etag_confirmed);

    auto weak = probe_of(server.url("/weak"));
    ASSERT_TRUE(weak);
    EXPECT_EQ(weak->etag, std::nullopt);
    EXPECT_EQ(server.requests_for("/weak").size(), 1u);
}

TEST(Probe, NamesTheFileFromTheServerThenTheFinalLinkThenTheAskedLink) {
    TestServer server;
    server.file("/d/disposed",
                FileSpec{.content = Content::seeded(10), .content_disposition = "attachment; filename=\"report.pdf\""});
    // "attachment" without a filename gives no name, so the final URL after the redirect names the
    // file.
    server.file("/d/final.iso", FileSpec{.content = Content::seeded(10), .content_disposition = "attachment"});
    server.redirect("/d/asked.bin", "/d/final.iso");
    // The redirect target "/" has no segment, so the name falls back to the asked link.
    server.redirect("/d/named.bin", "/");
    server.file("/", FileSpec{.content = Content::seeded(10)});
    EXPECT_EQ(probe_of(server.url("/d/disposed"))->file_name, "report.pdf");
    auto redirected = probe_of(server.url("/d/asked.bin"));
    EXPECT_EQ(redirected->file_name, "final.iso");
    // The info keeps the final URL, not the asked one.
    EXPECT_EQ(redirected->url.href(), server.url("/d/final.iso"));
    EXPECT_EQ(probe_of(server.url("/d/named.bin"))->file_name, "named.bin");
}

TEST(SampleRangeRequest, ReturnsExactlyTheAskedBytes) {
    TestServer server;
    Content content = Content::seeded(100000, 9);
    server.file("/f", FileSpec{.content = content});
    server.file("/whole", FileSpec{.content = content, .ranges = test::RangeMode::ignore});
    // The reply claims 4096 bytes but sends only 4000.
    server.on("/short", [](const Request&) {
        return Reply::text(206, std::string(4000, 's'), {{"content-range", "bytes 0-4095/100000"}});
    });
    // A long body sent slowly: the sample must stop after len + 1 bytes instead of reading it all.
    server.on("/long", [content](const Request&) {
        Reply r;
        r.status = 206;
        r.headers = {{"content-range", "bytes 0-9/100000"}};
        r.body = content;
        // At 20000 bytes a second, the 100000-byte body would take 5 s. The 1.5 s bound below
        // shows the read stopped early.
        r.rate = 20000;
        return r;
    });
    server.status("/gone", 404);
    // start and len pick the asked bytes. The first argument is left empty.
    auto sample = [&](const std::string& path, std::uint64_t start, std::uint64_t len) {
        return run_fresh(sample_range_request(std::nullopt, start, len, link(server.url(path)), quick_config()));
    };
    auto good = sample("/f", 5000, 4096);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, content.slice(5000, 4096));
    // A server that ignores ranges answers 200 with the whole file, which is refused as a sample.
    EXPECT_EQ(sample("/whole", 0, 4096).error().to_string(), "unexpected response: no range support");
    EXPECT_EQ(sample("/short", 0, 4096).error().to_string(), "unexpected response: short sample");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sample("/long", 0, 10).error().to_string(), "unexpected response: short sample");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // Error statuses are reported by number.
    EXPECT_EQ(sample("/gone", 0, 10).error().to_string(), "server answered 404");
}

}  // namespace
}  // namespace wendaro
