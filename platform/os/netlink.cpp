/*
 * Opens route netlink sockets and moves datagrams between them and the kernel. A dump socket from
 * open_route_socket is written with send_to_kernel and read with receive_messages, which repeats
 * an interrupted wait. The change socket joins the link, address and route groups at bind time and
 * is emptied with drain_messages, whose non-blocking reads stop once nothing is queued.
 */
#include "platform/os/netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wendaro {

Result<int, IoError> open_route_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return IoError::from_errno(errno);
    return {boost::system::in_place_value, fd};
}

Result<int, IoError> open_route_change_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return IoError::from_errno(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joining these groups through nl_groups is what makes the kernel multicast every matching
    // change to this socket.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return IoError::from_errno(error);
    }
    return {boost::system::in_place_value, fd};
}

Result<void, IoError> send_to_kernel(int fd, std::span<const char> message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A zeroed address, with nl_pid 0, names the kernel as the destination.
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return IoError::from_errno(errno);
    return {};
}

Result<std::size_t, IoError> receive_messages(int fd, std::span<char> buffer) {
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        // MSG_TRUNC in msg_flags means the datagram outgrew the buffer and its tail was lost, so
        // the partial read becomes an error rather than a length.
        if (msg.msg_flags & MSG_TRUNC) return IoError::from_errno(EMSGSIZE);
        return {boost::system::in_place_value, static_cast<std::size_t>(n)};
    }
}

void drain_messages(int fd) {
    char buf[8192];
    for (;;) {
        // EAGAIN from this non-blocking read, like any error other than EINTR or ENOBUFS, ends the
        // loop through the return below.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        // ENOBUFS: the kernel dropped messages because the queue overflowed; go on taking.
        if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
    }
}

}  // namespace wendaro
