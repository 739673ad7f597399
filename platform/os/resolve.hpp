// Name resolution through the system's resolver (getaddrinfo), which blocks: callers run it
// on a blocking pool.
//
// Thread: any; each call blocks the calling thread until the resolver answers.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wendaro {

// One address as the system gives it: the bytes of a sockaddr_in or sockaddr_in6, port
// included, to be copied into an endpoint as they stand.
struct SocketAddress {
    std::array<unsigned char, 28> bytes{};
    std::size_t size = 0;  // sizeof(sockaddr_in) or sizeof(sockaddr_in6)
};

// The IPv4 and IPv6 TCP addresses of `host` with `port`, in the resolver's order (may be
// empty). Errors: the system's error, or the resolver's own text followed by " (host)".
Result<std::vector<SocketAddress>, IoError> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace wendaro
