#include "net/watch.hpp"

#include "platform/async/diagnostics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace wendaro {
namespace {

constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// A non-blocking NETLINK_ROUTE socket that receives every address, link and route change.
std::optional<SocketFd> open_change_socket() {
    SocketFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    return fd;
}

// Takes every queued change message: however many there were, they make one wake.
void drain(int fd) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        // ENOBUFS: the kernel dropped messages because the queue overflowed; the wake stands.
        if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
    }
}

boost::asio::awaitable<void> address_watch_task(WatchSender<InterfaceList> sender,
                                                std::unique_ptr<boost::asio::posix::stream_descriptor> changes,
                                                AddressWatcherOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        if (changes) {
            timer.expires_after(options.poll_period);
            auto woken = co_await (changes->async_wait(boost::asio::posix::stream_descriptor::wait_read, tuple_awaitable) ||
                                   timer.async_wait(tuple_awaitable));
            if (woken.index() == 0) drain(changes->native_handle());
            timer.expires_after(options.debounce);
            co_await timer.async_wait(tuple_awaitable);
        } else {
            timer.expires_after(options.fallback_period);
            co_await timer.async_wait(tuple_awaitable);
        }
        if (sender.receiver_count() == 0) co_return;
        auto list = options.enumerate();
        if (!list) continue;  // the published list stays as it was
        if (*list != sender.borrow()) sender.send(std::move(*list));
    }
}

}  // namespace

WatchReceiver<InterfaceList> start_address_watcher(boost::asio::any_io_executor executor, AddressWatcherOptions options) {
    auto first = options.enumerate();
    auto [sender, receiver] = make_watch<InterfaceList>(first ? std::move(*first) : InterfaceList{});
    std::unique_ptr<boost::asio::posix::stream_descriptor> changes;
    if (options.notifications) {
        if (auto fd = open_change_socket()) {
            boost::system::error_code ec;
            changes = std::make_unique<boost::asio::posix::stream_descriptor>(executor);
            changes->assign(fd->get(), ec);
            if (ec) changes.reset();
            else fd->release();
        }
    }
    spawn_detached(executor, "address watcher",
                   address_watch_task(std::move(sender), std::move(changes), std::move(options)));
    return std::move(receiver);
}

}  // namespace wendaro
