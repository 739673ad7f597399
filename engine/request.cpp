/*
 * Turns a parsed link and a download's ClientConfig into the GET request of one hop, and judges
 * whether a link points into the local network. request_target picks host, port and scheme.
 * build_request checks the target, host and range text, then fills a HeaderList in a fixed order:
 * host, accept, accept-encoding, user agent, credentials, user headers, range, if-range. A later
 * put of the same name replaces the value but keeps the first position. is_local_host parses
 * literal addresses with Boost.Asio and matches names against localhost.
 */
#include "engine/request.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace wendaro {
namespace {

namespace http = boost::beast::http;

// OR-ing 0x20 folds upper-case ASCII onto lower case ('A' 0x41 becomes 'a' 0x61), so one range
// test covers both cases; only ASCII letters land in 'a'..'z' after the fold.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request target must be visible ASCII: the URL parser has escaped everything else.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

// An ordered header list in which every insertion replaces in place.
class HeaderList {
public:
    // The name is lower-cased first, so "User-Agent" and "user-agent" are one entry; a repeat
    // overwrites the value where the name first appeared, and a new name goes to the end.
    void put(std::string_view name, std::string value) {
        std::string key = ascii_lower(name);
        for (auto& [n, v] : fields_) {
            if (n == key) {
                v = std::move(value);
                return;
            }
        }
        fields_.emplace_back(std::move(key), std::move(value));
    }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool ipv4_is_local(const boost::asio::ip::address_v4& a) {
    auto in = [&](std::uint32_t net, int bits) {
        // For bits = 12 the mask is ~0 << 20 = 0xfff00000; bits = 0 is special-cased because
        // shifting a 32-bit value by 32 is undefined.
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a.to_uint() & mask) == net;
    };
    // The address as a host-order integer, tested against zero and five (network, prefix length)
    // pairs.
    return a.to_uint() == 0 || in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xa9fe0000, 16) || in(0xac100000, 12) ||
           in(0xc0a80000, 16);
}

bool ipv6_is_local(const boost::asio::ip::address_v6& a) {
    // A mapped address gives exactly the verdict of its embedded IPv4 address.
    if (a.is_v4_mapped()) return ipv4_is_local(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a));
    auto b = a.to_bytes();
    if (a.is_unspecified() || a.is_loopback()) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;        // fc00::/7
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
}

}  // namespace

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

Result<RequestTarget, EngineError> request_target(const Url& link) {
    if (link.scheme != "http" && link.scheme != "https")
        return EngineError::invalid_url("unsupported scheme " + link.scheme);
    if (link.host_kind == HostKind::none || link.host.empty()) return EngineError::invalid_url("missing host");
    bool https = link.scheme == "https";
    // Without an explicit port, https uses 443 and http uses 80.
    return RequestTarget{link.host, link.port.value_or(https ? 443 : 80), https};
}

Result<HttpRequest, EngineError> build_request(const Url& link, const ClientConfig& config,
                                               const std::optional<RangeSpec>& range, bool send_credentials) {
    WENDARO_TRY(RequestTarget target, request_target(link));
    std::string request_target_text = link.path;
    // A present but empty query still adds the "?".
    if (link.query) request_target_text += "?" + *link.query;
    if (!valid_target(request_target_text)) return EngineError::invalid_url("bad path");

    std::string host = target.host;
    // The port appears only when it is not the scheme's default: https on 8443 gives "host:8443",
    // https on 443 just "host".
    if (target.port != (target.https ? 443 : 80)) host += ":" + std::to_string(target.port);
    if (!valid_header_value(host)) return EngineError::invalid_url("bad host");

    HeaderList headers;
    headers.put("host", std::move(host));
    headers.put("accept", "*/*");
    // The body is asked for unencoded; user headers cannot override this, because they are skipped
    // below.
    headers.put("accept-encoding", "identity");
    if (valid_header_value(config.user_agent)) headers.put("user-agent", config.user_agent);
    // Link user info is percent-decoded into Basic credentials, only when credentials may be sent;
    // an empty password yields "user:".
    if (send_credentials && !link.username.empty())
        headers.put("authorization",
                    "Basic " + base64_encode(percent_decode(link.username) + ":" + percent_decode(link.password)));
    for (const auto& [name, value] : config.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        std::string key = ascii_lower(name);
        // These three stay under the request's control, and a user's value is dropped silently. A
        // user "accept" or "user-agent" replaces the earlier value in place.
        if (key == "host" || key == "range" || key == "accept-encoding") continue;
        bool credential = key == "cookie" || key == "authorization" || key == "proxy-authorization";
        // User cookies and authorization follow the same gate as link credentials; when both are
        // allowed, a user authorization replaces the one built from the link.
        if (credential && !send_credentials) continue;
        headers.put(key, value);
    }
    if (range) {
        // start 100 and last 199 give "bytes=100-199"; with no last, "bytes=100-".
        std::string value = "bytes=" + std::to_string(range->start) + "-";
        if (range->last) value += std::to_string(*range->last);
        if (!valid_header_value(value)) return EngineError::invalid_url("bad range");
        headers.put("range", std::move(value));
        // If-Range goes out only together with a range, and is dropped silently when its value is
        // invalid.
        if (range->if_range && valid_header_value(*range->if_range)) headers.put("if-range", *range->if_range);
    }

    HttpRequest req;
    req.method(http::verb::get);
    req.target(request_target_text);
    req.version(11);
    // Names inserted as strings keep their lower case and their order on the wire.
    for (const auto& [name, value] : headers.fields()) req.insert(name, value);
    return req;
}

bool is_local_host(const Url& link) {
    switch (link.host_kind) {
        case HostKind::none: return false;
        case HostKind::ipv4:
        case HostKind::ipv6: {
            boost::system::error_code ec;
            // Brackets are removed so that make_address can parse an IPv6 literal; a parse failure
            // counts as not local.
            auto address = boost::asio::ip::make_address(link.host_unbracketed(), ec);
            if (ec) return false;
            return address.is_v4() ? ipv4_is_local(address.to_v4()) : ipv6_is_local(address.to_v6());
        }
        case HostKind::domain:
        case HostKind::opaque: {
            std::string_view name = link.host;
            while (!name.empty() && name.back() == '.') name.remove_suffix(1);
            if (name.empty()) return false;
            std::string low = ascii_lower(name);
            // size > 10 requires at least one character before the 10-character ".localhost".
            return low == "localhost" || (low.size() > 10 && low.ends_with(".localhost"));
        }
    }
    return false;
}

}  // namespace wendaro
