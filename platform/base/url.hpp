// Links parsed as the WHATWG URL Standard parses them (http and https in full; other
// schemes parse far enough that callers can refuse them by scheme).
//
// Thread: none; plain values.
#pragma once

#include "platform/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque };

struct Url {
    std::string scheme;    // lower case, without ':'
    std::string username;  // percent-encoded, as serialised
    std::string password;  // percent-encoded, as serialised
    HostKind host_kind = HostKind::none;
    std::string host;                     // serialised: ASCII domain in lower case, dotted IPv4, "[v6]" compressed
    std::optional<std::uint16_t> port;    // none for no port or the scheme's default port
    std::string path;                     // serialised path ("/" at least for http and https)
    std::optional<std::string> query;     // without the leading '?'
    std::optional<std::string> fragment;  // without the leading '#'
    bool cannot_be_a_base = false;

    // The whole serialised link.
    std::string href() const;
    // The port to connect to: the explicit one, else the scheme's default (80, 443, ...), else 0.
    std::uint16_t port_or_default() const;
    // For IPv6 hosts the address without brackets; else the host.
    std::string host_unbracketed() const;
    bool operator==(const Url&) const = default;
};

// Error texts: "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Percent-decoding to raw bytes (a '%' not followed by two hexadecimal digits stays as it is).
std::string percent_decode(std::string_view s);

}  // namespace wendaro
