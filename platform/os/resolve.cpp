/*
 * Asks getaddrinfo for TCP stream addresses of any family and copies each IPv4 or IPv6 result into
 * a fixed-size SocketAddress, skipping entries of other families or with a short address.
 */
#include "platform/os/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace wendaro {

// The larger of the two copied structures must fit SocketAddress::bytes.
static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));

Result<std::vector<SocketAddress>, IoError> resolve_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // The port goes in as a decimal service string, e.g. 8080 gives "8080", so the resolver puts
    // it into each address.
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // EAI_SYSTEM means the reason is in errno rather than in the return code.
    if (rc == EAI_SYSTEM) return IoError::from_errno(errno);
    if (rc != 0) return IoError::own(std::string(::gai_strerror(rc)) + " (" + host + ")");
    std::vector<SocketAddress> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        std::size_t size = 0;
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) size = sizeof(sockaddr_in);
        else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) size = sizeof(sockaddr_in6);
        else continue;
        SocketAddress address;
        std::memcpy(address.bytes.data(), a->ai_addr, size);
        address.size = size;
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace wendaro
