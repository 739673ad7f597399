// What a download learns before it is split into ranges: size, range support, the final link,
// validators, a suggested file name and an announced SHA-256 (the probe); the readers of the
// response headers that the probe and the connection workers share; and sample requests that
// fetch a few exact bytes to compare mirrors.
//
// Thread: the coroutines run on the caller's executor (see engine/http.hpp); the header readers
// are pure.
#pragma once

#include "engine/errors.hpp"
#include "engine/http.hpp"
#include "engine/request.hpp"
#include "platform/base/result.hpp"
#include "platform/base/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

struct ProbeInfo {
    std::optional<std::uint64_t> size;         // bytes; none when the server did not tell
    Url url;                                   // the final link, after redirects
    std::optional<std::string> etag;           // strong entity tag, quotes kept
    std::optional<std::string> last_modified;  // exactly as sent
    // The answer named no entity tag, not even a weak one, and its Date is at least a second
    // after `last_modified`: the date is a strong validator, which may go in If-Range.
    bool last_modified_strong = false;
    std::optional<std::string> file_name;
    std::optional<std::string> checksum;  // SHA-256, 64 lower-case hexadecimal digits
    bool resumable = false;               // the range request got a usable 206
    bool etag_confirmed = false;          // a second range request returned the same strong tag
    bool operator==(const ProbeInfo&) const = default;
};

// A "content-range" header: bytes [start, end] (inclusive) of `total`.
struct ContentRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::uint64_t> total;  // none for "*"
    bool operator==(const ContentRange&) const = default;
};

// A trimmed optional "+" and decimal digits that fit in 64 bits; anything else is none.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"); the obsolete forms and
// anything else give none.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// The first value of a header when it is only bytes 0x20..0x7E and tab; else none.
std::optional<std::string> header_text(const HttpResponse& response, std::string_view name);
// "retry-after" in whole seconds, capped at 120 s; an HTTP date gives none.
std::optional<std::chrono::seconds> parse_retry_after(const HttpResponse& response);
std::optional<ContentRange> parse_content_range(const HttpResponse& response);
std::optional<std::uint64_t> content_length(const HttpResponse& response);
// The announced SHA-256: x-checksum-sha256, x-amz-meta-sha256, x-goog-meta-sha256 (hexadecimal),
// then repr-digest and digest (sha-256 items in Base64); the first valid one wins.
std::optional<std::string> announced_sha256(const HttpResponse& response);

// The content coding of the body ("content-encoding"), trimmed, when it is anything but
// identity: such a body is not the file's bytes, and a range of it is no range of the file.
std::optional<std::string> content_coding(const HttpResponse& response);

// The name an answer gives its file: its "content-disposition", else the last segment of `url`.
std::optional<std::string> answer_file_name(const HttpResponse& response, const Url& url);

// ServerAnswered with the response's status and Retry-After.
EngineError server_answered(const HttpResponse& response);

// The probe: "bytes=0-0", the fallback without a range, the ETag confirmation with "bytes=1-1".
// Uses a slot of its own and closes its connection before it returns.
boost::asio::awaitable<Result<ProbeInfo, EngineError>> probe(const Url& link, const ClientConfig& config,
                                                             const std::optional<BindTarget>& binding);

// A GET with "bytes=0-LAST" ("bytes=0-" without `last`); a 400, 403, 405 or 501 answer, a 416
// that does not say "*/0" and a 206 that says "/0" are retried once on a new connection
// without a range, and that answer is returned as it is.
boost::asio::awaitable<Result<SentResponse, EngineError>> probe_request(ConnectionSlot& slot, const Url& link,
                                                                        const ClientConfig& config,
                                                                        const std::optional<BindTarget>& binding,
                                                                        std::optional<std::uint64_t> last);

// What a probe answer tells. `bounded`: the request asked for bytes 0 to `requested_last`.
// A 206 with a content coding gives no size and no range support (the server then counts as
// one that does not serve ranges).
// Errors: UnexpectedResponse "unusable Content-Range in probe", ServerAnswered.
Result<ProbeInfo, EngineError> probe_info_from_headers(const Url& asked, const SentResponse& sent, bool bounded,
                                                       std::uint64_t requested_last);

// Exactly `len` bytes (len >= 1) of the file from `start`; reads at most len + 1 bytes of the body.
// Errors: those of send_request, ServerAnswered, UnexpectedResponse "no range support" and
// "short sample", TimedOut "sample", Http.
boost::asio::awaitable<Result<std::string, EngineError>> sample_range_request(const std::optional<BindTarget>& binding,
                                                                              std::uint64_t start, std::uint64_t len,
                                                                              const Url& link,
                                                                              const ClientConfig& config);

}  // namespace wendaro
