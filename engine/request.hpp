// Requests to download servers: where a link connects, a download's request settings, and the
// GET request of one hop exactly as it goes on the wire (header order, lower-case names).
//
// Thread: none; plain values and pure functions. A ClientConfig is built once per download and
// shared read-only by every request of it.
#pragma once

#include "engine/errors.hpp"
#include "platform/base/result.hpp"
#include "platform/base/url.hpp"
#include "platform/base/version.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro {

class EngineRuntime;

struct ClientConfig {
    std::string user_agent{default_user_agent};
    // The download's own request headers, in order (plain ones, then the sensitive ones).
    std::vector<std::pair<std::string, std::string>> headers{};
    // The link whose origin may receive credentials; none: the link of the request itself.
    std::optional<Url> origin{};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds header_timeout{20000};
    // Where host names are resolved, and the TLS client configuration: needed to open a
    // connection (building a request does without). Set only by code, never from user settings.
    std::shared_ptr<EngineRuntime> runtime;
};

// The byte range a request asks for: [start, last] inclusive; no `last`: to the end.
struct RangeSpec {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> last;
    std::optional<std::string> if_range;  // validator sent as "if-range"
};

// Where a link connects.
struct RequestTarget {
    std::string host;  // as the parsed link holds it: a name, a dotted IPv4 address or "[v6]"
    std::uint16_t port = 0;
    bool https = false;
    bool operator==(const RequestTarget&) const = default;
};

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Errors: InvalidUrl "unsupported scheme X", "missing host".
Result<RequestTarget, EngineError> request_target(const Url& link);

// The GET request of one hop. Errors: those of request_target, and InvalidUrl "bad path",
// "bad host", "bad range". Invalid user headers, user agent and If-Range are left out silently.
Result<HttpRequest, EngineError> build_request(const Url& link, const ClientConfig& config,
                                               const std::optional<RangeSpec>& range, bool send_credentials);

// A link into the local network: localhost names, and loopback, private, link-local and
// unspecified addresses, judged on the parsed address (IPv4-mapped IPv6 addresses by their IPv4 part).
bool is_local_host(const Url& link);

// A valid header value: no byte below 0x20 except tab, no 0x7F (bytes from 0x80 up are allowed).
bool valid_header_value(std::string_view value);
// A valid header name: one or more token characters.
bool valid_header_name(std::string_view name);

}  // namespace wendaro
