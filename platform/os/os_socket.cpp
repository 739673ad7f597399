/*
 * Wraps the socket system calls of the layers above into Result or optional returns; several of
 * them repeat a call after EINTR. TCP helpers open non-blocking sockets, set options and start a
 * connect whose outcome connect_outcome later reads from SO_ERROR without waiting. Local stream
 * sockets are addressed through /proc/self/fd of an open folder and come back as FileHandle
 * objects. Owner lookups read the /proc/net tables for a listener's uid, or ask NETLINK_SOCK_DIAG
 * for the uid of a TCP connection's other end.
 */
#include "platform/os/os_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace wendaro {

namespace {

// One table of /proc/net: after its heading, one socket a line, "sl local remote st ... uid ...",
// addresses as hexadecimal address:port, the state 0A for a listener.
std::optional<std::uint32_t> holder_in_table(const char* table, std::uint16_t port,
                                             std::initializer_list<std::string_view> addresses) {
    // An unreadable table gives no holder, and the search goes on to the next table or ends.
    auto text = read_small_file(table, 64 << 20);
    if (!text) return std::nullopt;
    char wanted_port[8];
    // Ports appear as four upper-case hex digits, so port 8080 becomes "1F90" for the string
    // comparison below.
    std::snprintf(wanted_port, sizeof wanted_port, "%04X", static_cast<unsigned>(port));
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // uid is the eighth whitespace-separated column; a line with fewer fields is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        // The port follows the last colon, and everything before it is the address.
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos || local.substr(colon + 1) != wanted_port) continue;
        const std::string_view address = std::string_view(local).substr(0, colon);
        // Only a listener on one of the given address strings counts; one on any other address,
        // such as another loopback address, is passed over.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) continue;
        // A uid that stoul cannot parse skips the line instead of ending the search.
        try {
            return static_cast<std::uint32_t>(std::stoul(uid));
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> loopback_port_holder(std::uint16_t port) {
    // 127.0.0.1 and 0.0.0.0 as the kernel writes them (in the host's byte order on x86), and ::.
    if (auto uid = holder_in_table("/proc/net/tcp", port, {"0100007F", "00000000"})) return uid;
    // The IPv6 table is searched only when the IPv4 table names no holder.
    return holder_in_table("/proc/net/tcp6", port, {"00000000000000000000000000000000"});
}

Result<int, IoError> open_loopback_listener(std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return IoError::from_errno(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // htonl puts INADDR_LOOPBACK in network order, giving 127.0.0.1.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind and listen share one failure path, and errno is saved before close can change it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        const int e = errno;
        ::close(fd);
        return IoError::from_errno(e);
    }
    return {boost::system::in_place_value, fd};
}

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // The current descriptor flags are kept and FD_CLOEXEC is added; when F_GETFD fails, nothing
    // is changed.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_descriptor(int fd) { ::close(fd); }

namespace {

// Each int-valued option goes through here, passing the address and size of a local int as
// setsockopt requires.
Result<void, IoError> set_int(int fd, int level, int option, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return IoError::from_errno(errno);
    return {};
}

}  // namespace

Result<int, IoError> open_tcp_socket(bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return IoError::from_errno(errno);
    return {boost::system::in_place_value, fd};
}

Result<void, IoError> set_no_delay(int fd) { return set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

Result<void, IoError> set_keepalive(int fd, int idle_s, int interval_s, int probes) {
    WENDARO_TRYV(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s));
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s));
    return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

Result<void, IoError> pin_to_interface(int fd, std::uint32_t index, const std::string& name) {
    const int value = static_cast<int>(index);
    // SO_BINDTOIFINDEX takes the index as an int; only ENOPROTOOPT, the kernel lacking the option,
    // leads on to the name-based fallback, and any other error is returned.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return {};
    if (errno != ENOPROTOOPT) return IoError::from_errno(errno);
    // Kernels before 5.0 know the interface only by its name.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) != 0)
        return IoError::from_errno(errno);
    return {};
}

Result<void, IoError> defer_port_to_connect(int fd) { return set_int(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1); }

Result<void, IoError> bind_socket(int fd, const void* address, std::size_t size) {
    if (::bind(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) != 0)
        return IoError::from_errno(errno);
    return {};
}

Result<bool, IoError> start_connect(int fd, const void* address, std::size_t size) {
    // A non-blocking connect may complete at once; EINPROGRESS is the normal under-way case and is
    // not an error.
    if (::connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) == 0)
        return {boost::system::in_place_value, true};
    if (errno != EINPROGRESS) return IoError::from_errno(errno);
    return {boost::system::in_place_value, false};
}

std::optional<int> connect_outcome(int fd) {
    // A zero timeout makes poll a look that does not wait: writability means the connect has
    // finished, whether it succeeded or not.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // No ready descriptor means the connect is still under way.
    if (n == 0) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    // SO_ERROR holds 0 on success or the errno of the failed connect; a failing getsockopt gives
    // its own errno instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

std::size_t queued_input_bytes(int fd) {
    int queued = 0;
    // FIONREAD fills an int; a failed call and a negative count both read as 0.
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

bool socket_is_quiet(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // POLLRDHUP catches a peer that has shut down its writing with no bytes pending; POLLERR and
    // POLLHUP are reported whatever events were asked for, so they too make the socket not quiet.
    return ::poll(&p, 1, 0) == 0;
}

std::optional<int> receive_buffer_size(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return std::nullopt;
    // On Linux the value read back is the kernel's doubled figure, not the one last set.
    return size;
}

bool set_receive_low_water(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

Result<std::size_t, IoError> splice_from_socket(int fd, int pipe_write_fd, std::size_t max) {
    for (;;) {
        // The null offsets are needed because neither a socket nor a pipe has a file position;
        // SPLICE_F_MOVE is only a hint to the kernel.
        const ssize_t n = ::splice(fd, nullptr, pipe_write_fd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return IoError::from_errno(errno);
    }
}

Result<std::size_t, IoError> receive_now(int fd, std::span<char> first, std::span<char> second) {
    iovec parts[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    // An empty second span passes one iovec. Example: with first 100 bytes, second 50 and 120
    // bytes queued, first is filled, 20 bytes go to second, and 120 is returned.
    message.msg_iovlen = second.empty() ? 1 : 2;
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking even on a socket that blocks.
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return IoError::from_errno(errno);
    }
}

namespace {

// The address of `name` in the folder open as `folder_fd`; ENAMETOOLONG when even that
// does not fit.
Result<sockaddr_un, IoError> local_address(int folder_fd, const char* name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Example: folder descriptor 7 and name "s" give "/proc/self/fd/7/s", which the kernel follows
    // to the folder at bind or connect time.
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
    // Using >= leaves room for the terminating null, which memcpy copies with size() + 1.
    if (path.size() >= sizeof addr.sun_path) return IoError::from_errno(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

Result<FileHandle, IoError> listen_local(const FileHandle& folder, const char* name, int backlog) {
    WENDARO_TRY(const sockaddr_un addr, local_address(folder.fd(), name));
    // An entry left at the name would make bind fail with EADDRINUSE, so it is unlinked first; a
    // missing name is no error.
    if (::unlinkat(folder.fd(), name, 0) != 0 && errno != ENOENT) return IoError::from_errno(errno);
    FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.is_open()) return IoError::from_errno(errno);
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return IoError::from_errno(errno);
    if (::listen(sock.fd(), backlog) != 0) return IoError::from_errno(errno);
    return sock;
}

Result<FileHandle, IoError> connect_local(const FileHandle& folder, const char* name) {
    WENDARO_TRY(const sockaddr_un addr, local_address(folder.fd(), name));
    FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.is_open()) return IoError::from_errno(errno);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return IoError::from_errno(errno);
    return sock;
}

Result<FileHandle, IoError> accept_local(int listener_fd) {
    int fd;
    // The peer address is not wanted; on Linux the accepted socket does not inherit the listener's
    // non-blocking flag, so its calls block.
    do fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    return FileHandle(fd);
}

std::optional<std::uint32_t> tcp_peer_user_id(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Both ends must share one family, because the diag request names a single family for source
    // and destination.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != peer.ss_family)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    // The request goes as one contiguous struct, nlmsghdr followed at once by inet_diag_req_v2,
    // and nlmsg_len covers both.
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // All bits set asks for a socket in any TCP state, so an end that is closing is still found
    // and then judged by its inode below.
    ask.request.idiag_states = ~0u;
    // The socket looked for is the other end: its source is our peer, its destination us.
    inet_diag_sockid& id = ask.request.id;
    // The ports are copied as sockaddr stores them, already in network order, which
    // inet_diag_sockid expects.
    auto ends = [&id](std::uint16_t peer_port, const void* peer_address, std::uint16_t local_port,
                      const void* local_address, std::size_t size) {
        id.idiag_sport = peer_port;
        id.idiag_dport = local_port;
        // For IPv4 only 4 of the 16 bytes of idiag_src and idiag_dst are written; the rest stay
        // zero from ask{}.
        std::memcpy(id.idiag_src, peer_address, size);
        std::memcpy(id.idiag_dst, local_address, size);
    };
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        ends(p.sin_port, &p.sin_addr, l.sin_port, &l.sin_addr, sizeof l.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        ends(p.sin6_port, &p.sin6_addr, l.sin6_port, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return std::nullopt;
    }
    // INET_DIAG_NOCOOKIE makes the kernel match by addresses and ports instead of by a socket
    // cookie.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A datagram netlink socket is enough for a single request and its single reply.
    FileHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.is_open()) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A failed or short send gives nothing, since no answer can follow.
    if (::sendto(diag.fd(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return std::nullopt;
    // The kernel answers within the send, so the answer is there without waiting.
    alignas(nlmsghdr) char answer[1024];
    ssize_t n;
    do n = ::recv(diag.fd(), answer, sizeof answer, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    // The first message must be a complete SOCK_DIAG_BY_FAMILY reply; an NLMSG_ERROR answer, such
    // as ENOENT when no socket matches, fails the type check.
    if (!NLMSG_OK(h, static_cast<std::size_t>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket that its process has closed (one waiting out TIME_WAIT or FIN_WAIT2 among them)
    // has no file any more and reads as root's: it belongs to no one.
    if (found->idiag_inode == 0) return std::nullopt;
    return found->idiag_uid;
}

std::optional<std::uint32_t> peer_user_id(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials captured when the peer connected, not the peer's current
    // ones.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(cred.uid);
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    // A fixed deadline stops interrupted polls from stretching the total wait: each retry polls
    // only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // POLLHUP and POLLERR also make r positive, so a closed other end reads as readable; any
        // other poll failure gives false.
        return r > 0;
    }
}

Result<std::size_t, IoError> send_some(int fd, std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a send on a broken connection into EPIPE instead of SIGPIPE;
        // MSG_DONTWAIT makes a full send buffer give EAGAIN.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return IoError::from_errno(errno);
    }
}

}  // namespace wendaro
