// Sockets pinned to one interface, and one connection attempt with a deadline.
#include "net/lib.hpp"

#include "platform/os/os_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace wendaro {
namespace {

using boost::asio::ip::tcp;

// Keep-alive: first probe after 30 s of silence, then one every 10 s; the connection is
// given up after 10 unanswered probes.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 10;

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close_descriptor(fd_);
        fd_ = other.release();
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) close_descriptor(fd_);
}

Result<SocketFd, IoError> open_bound_socket(const std::optional<BindTarget>& binding, const tcp::endpoint& remote) {
    const bool v6 = remote.address().is_v6();
    std::optional<IpAddress> local;
    if (binding) {
        if (v6 && binding->ipv6) local = IpAddress(*binding->ipv6);
        if (!v6 && binding->ipv4) local = IpAddress(*binding->ipv4);
        if (!local) return IoError{EADDRNOTAVAIL, std::string(no_address_of_family_text)};
    }
    WENDARO_TRY(const int fd, open_tcp_socket(v6));
    SocketFd socket(fd);
    WENDARO_TRYV(set_no_delay(fd));
    WENDARO_TRYV(set_keepalive(fd, keepalive_idle_s, keepalive_interval_s, keepalive_probes));
    if (!binding) return socket;
    // The source address alone does not steer the packets: the kernel routes by destination
    // and would send them out of the lowest-metric link. The pin makes the route lookup use
    // this interface's routes only.
    WENDARO_TRYV(pin_to_interface(fd, binding->index, binding->name));
    WENDARO_TRYV(defer_port_to_connect(fd));
    const tcp::endpoint at(*local, 0);
    WENDARO_TRYV(bind_socket(fd, at.data(), at.size()));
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
    else if (timeout < Clock::time_point::max() - start)
        deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);

    WENDARO_CO_TRY(const bool connected, start_connect(fd.get(), remote.data(), remote.size()));
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(remote.protocol(), fd.get(), ec);
    if (ec) co_return IoError::from(ec);
    fd.release();
    if (connected) co_return std::move(socket);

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
