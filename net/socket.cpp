// Sockets pinned to one interface, and one connection attempt with a deadline.
#include "net/lib.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendaro {
namespace {

using boost::asio::ip::tcp;

// Keep-alive: first probe after 30 s of silence, then one every 10 s; the connection is
// given up after 10 unanswered probes.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 10;

Result<void, IoError> set_int(int fd, int level, int option, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return IoError::from_errno(errno);
    return {};
}

// Writable and settled: nothing, when the attempt is still under way; else its outcome.
std::optional<int> connect_outcome(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> pin_to_interface(int fd, std::uint32_t index, const std::string& name) {
    const int value = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return {};
    if (errno != ENOPROTOOPT) return IoError::from_errno(errno);
    // Kernels before 5.0 know the interface only by its name.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) != 0)
        return IoError::from_errno(errno);
    return {};
}

Result<SocketFd, IoError> open_bound_socket(const std::optional<BindTarget>& binding, const tcp::endpoint& remote) {
    const bool v6 = remote.address().is_v6();
    std::optional<IpAddress> local;
    if (binding) {
        if (v6 && binding->ipv6) local = IpAddress(*binding->ipv6);
        if (!v6 && binding->ipv4) local = IpAddress(*binding->ipv4);
        if (!local) return IoError{EADDRNOTAVAIL, std::string(no_address_of_family_text)};
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return IoError::from_errno(errno);
    SocketFd socket(fd);
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1));
    WENDARO_TRYV(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s));
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s));
    WENDARO_TRYV(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes));
    if (!binding) return socket;
    // The source address alone does not steer the packets: the kernel routes by destination
    // and would send them out of the lowest-metric link. The pin makes the route lookup use
    // this interface's routes only.
    WENDARO_TRYV(pin_to_interface(fd, binding->index, binding->name));
    // Port 0 with this option leaves the port to connect(), so that many connections from
    // one address do not exhaust the ephemeral ports at bind time.
    WENDARO_TRYV(set_int(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1));
    const tcp::endpoint at(*local, 0);
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return IoError::from_errno(errno);
    return socket;
}

boost::asio::awaitable<Result<tcp::socket, IoError>> connect_on_interface(boost::asio::any_io_executor executor,
                                                                          std::optional<BindTarget> binding,
                                                                          tcp::endpoint remote,
                                                                          std::chrono::nanoseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    WENDARO_CO_TRY(SocketFd fd, open_bound_socket(binding, remote));
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout <= std::chrono::nanoseconds::zero()) deadline = start;
    else if (timeout < Clock::time_point::max() - start) deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);

    const int rc = ::connect(fd.get(), remote.data(), static_cast<socklen_t>(remote.size()));
    if (rc != 0 && errno != EINPROGRESS) co_return IoError::from_errno(errno);
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(remote.protocol(), fd.get(), ec);
    if (ec) co_return IoError::from(ec);
    fd.release();
    if (rc == 0) co_return std::move(socket);

    boost::asio::steady_timer timer(executor);
    for (;;) {
        if (auto outcome = connect_outcome(socket.native_handle())) {
            if (*outcome != 0) co_return IoError::from_errno(*outcome);
            co_return std::move(socket);
        }
        // Looked at only after a look that found the attempt unfinished, so a connection that
        // completes together with the deadline wins.
        if (deadline && Clock::now() >= *deadline) co_return IoError{ETIMEDOUT, std::string(connect_timed_out_text)};
        if (deadline) timer.expires_at(*deadline);
        else timer.expires_at(Clock::time_point::max());
        co_await (socket.async_wait(tcp::socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return IoError::from_errno(ECANCELED);
    }
}

std::vector<tcp::endpoint> interleave_families(const std::vector<tcp::endpoint>& addresses) {
    if (addresses.empty()) return {};
    const bool first_v6 = addresses.front().address().is_v6();
    std::vector<tcp::endpoint> a, b;
    for (const auto& e : addresses) (e.address().is_v6() == first_v6 ? a : b).push_back(e);
    std::vector<tcp::endpoint> out;
    out.reserve(addresses.size());
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size()) out.push_back(a[i]);
        if (i < b.size()) out.push_back(b[i]);
    }
    return out;
}

}  // namespace wendaro
