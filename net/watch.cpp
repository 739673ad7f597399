/*
 * Watches the usable interfaces and republishes them when they change. start_address_watcher
 * enumerates once, synchronously, to seed the watch channel, and may wrap a route-change socket in
 * a stream_descriptor. It then moves sender, socket and options into a detached coroutine. Each
 * round of the coroutine waits, checks that a receiver remains, enumerates, and sends only a list
 * that differs from the published one.
 */
#include "net/watch.hpp"

#include "platform/async/diagnostics.hpp"
#include "platform/os/netlink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

namespace wendaro {
namespace {

// as_tuple makes waits return their error code instead of throwing, so the cancelled loser of ||
// and timer errors only end the wait.
constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

boost::asio::awaitable<void> address_watch_task(WatchSender<InterfaceList> sender,
                                                std::unique_ptr<boost::asio::posix::stream_descriptor> changes,
                                                AddressWatcherOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        if (changes) {
            timer.expires_after(options.poll_period);
            auto woken =
                co_await (changes->async_wait(boost::asio::posix::stream_descriptor::wait_read, tuple_awaitable) ||
                          timer.async_wait(tuple_awaitable));
            // Draining happens only when the socket woke the task. Messages arriving later stay
            // queued and end the next wait at once.
            if (woken.index() == 0) drain_messages(changes->native_handle());
            timer.expires_after(options.debounce);
            co_await timer.async_wait(tuple_awaitable);
        } else {
            timer.expires_after(options.fallback_period);
            co_await timer.async_wait(tuple_awaitable);
        }
        // Checked only after a wait, so the task ends up to one wait period after the last
        // receiver goes.
        if (sender.receiver_count() == 0) co_return;
        auto list = options.enumerate();
        if (!list) continue;  // the published list stays as it was
        // Compares against what is currently published; an equal list, same order, sends nothing.
        if (*list != sender.borrow()) sender.send(std::move(*list));
    }
}

}  // namespace

WatchReceiver<InterfaceList> start_address_watcher(const boost::asio::any_io_executor& executor,
                                                   AddressWatcherOptions options) {
    auto first = options.enumerate();
    auto [sender, receiver] = make_watch<InterfaceList>(first ? std::move(*first) : InterfaceList{});
    std::unique_ptr<boost::asio::posix::stream_descriptor> changes;
    if (options.notifications) {
        if (auto fd = open_route_change_socket()) {
            // owner releases the descriptor only after a successful assign. On error, changes is
            // reset and the task falls back to polling.
            SocketFd owner(*fd);
            boost::system::error_code ec;
            changes = std::make_unique<boost::asio::posix::stream_descriptor>(executor);
            changes->assign(owner.get(), ec);
            if (ec) changes.reset();
            else owner.release();
        }
    }
    spawn_detached(executor, "address watcher",
                   address_watch_task(std::move(sender), std::move(changes), std::move(options)));
    return std::move(receiver);
}

}  // namespace wendaro
