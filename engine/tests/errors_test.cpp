/*
 * Checks that each EngineError factory sets its kind and that to_string and operator<< give one
 * fixed message for it. It then checks that the payload fields (status, retry_after and the io
 * code) are kept, and that equality takes the detail text into account. The cases table is walked
 * in a single loop, so covering a new kind takes one more row.
 */
#include "engine/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace wendaro {
namespace {

TEST(EngineError, EveryKindReadsAsItsFixedText) {
    using namespace std::chrono_literals;
    // Each row holds the built error, the kind it must carry and the exact text that both
    // to_string and the stream operator must produce.
    struct Case {
        EngineError error;
        EngineErrorKind kind;
        const char* text;
    };
    // An error built from errno reads as the system's message followed by "(os error N)". One
    // built from its own text carries that text unchanged after the kind's prefix.
    const Case cases[] = {
        {EngineError::network(IoError::from_errno(ECONNREFUSED)), EngineErrorKind::network,
         "network: Connection refused (os error 111)"},
        {EngineError::network(IoError::own("connect timed out")), EngineErrorKind::network,
         "network: connect timed out"},
        {EngineError::http("bad chunk"), EngineErrorKind::http, "http: bad chunk"},
        {EngineError::tls("certificate verify failed"), EngineErrorKind::tls, "tls: certificate verify failed"},
        {EngineError::server_answered(503, 30'000ms), EngineErrorKind::server_answered, "server answered 503"},
        {EngineError::invalid_url("no url"), EngineErrorKind::invalid_url, "invalid url: no url"},
        {EngineError::too_many_redirects(), EngineErrorKind::too_many_redirects, "too many redirects"},
        {EngineError::timed_out("data"), EngineErrorKind::timed_out, "timed out waiting for data"},
        {EngineError::unexpected_response("no content-range"), EngineErrorKind::unexpected_response,
         "unexpected response: no content-range"},
        {EngineError::file_changed(), EngineErrorKind::file_changed,
         "the file changed on the server while downloading"},
        {EngineError::link_expired(), EngineErrorKind::link_expired, "the link expired and could not be refreshed"},
        {EngineError::disk(IoError::from_errno(ENOSPC)), EngineErrorKind::disk,
         "disk: No space left on device (os error 28)"},
        {EngineError::no_space(5000000000, 1234), EngineErrorKind::no_space,
         "not enough free space: need 5000000000 bytes, 1234 available"},
        {EngineError::checksum_mismatch("ab01", "cd02"), EngineErrorKind::checksum_mismatch,
         "checksum mismatch: expected ab01, got cd02"},
        {EngineError::no_network(), EngineErrorKind::no_network, "no usable network interface"},
        {EngineError::kept_failing("no data received"), EngineErrorKind::kept_failing,
         "the server kept failing: no data received"},
        {EngineError::cancelled(), EngineErrorKind::cancelled, "cancelled"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed into the kind check so that a failing row can be told
        // apart from the others.
        EXPECT_EQ(c.error.kind, c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        std::ostringstream out;
        // The stream operator must write exactly what to_string returns, with nothing before or
        // after it.
        out << c.error;
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(EngineError, KeepsItsPayload) {
    using namespace std::chrono_literals;
    const auto e = EngineError::server_answered(429, 1500ms);
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.retry_after, 1500ms);
    // Without a delay argument, server_answered leaves retry_after empty, so the optional tests
    // false.
    EXPECT_FALSE(EngineError::server_answered(500).retry_after);
    EXPECT_EQ(EngineError::disk(IoError::from_errno(EIO)).io.code, EIO);
    // Equality compares the detail text as well: a timeout waiting for data differs from one
    // waiting for the TLS handshake.
    EXPECT_EQ(EngineError::timed_out("data"), EngineError::timed_out("data"));
    EXPECT_NE(EngineError::timed_out("data"), EngineError::timed_out("TLS handshake"));
}

}  // namespace
}  // namespace wendaro
