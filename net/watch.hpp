// The address watcher: keeps the list of usable interfaces in a watch channel and
// republishes it whenever it changes.
//
// It wakes when the kernel reports an address, link or route change on a NETLINK_ROUTE
// socket subscribed to those groups, and besides every poll period (5 s). Messages that
// arrive while it debounces or enumerates stay queued on the socket, which is the stored
// permit: the next wait ends at once. Each wake is followed by a 150 ms debounce, then one
// enumeration; a list equal to the published one (field by field, in order) publishes
// nothing. When the socket cannot be made the watcher polls every second, without debounce.
//
// Threads: `start_address_watcher` is called on a thread of the runtime that will run the
// watcher; its first enumeration and the notification socket see that thread's network
// namespace, and so does every later enumeration, which blocks the runtime thread that runs
// the watcher task. Ownership: the task owns the sender and the socket; the caller gets the
// receiver. The task ends after a wait that finds no receiver left.
#pragma once

#include "net/lib.hpp"
#include "platform/async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace wendaro {

using InterfaceList = std::vector<NetInterface>;

struct AddressWatcherOptions {
    std::chrono::milliseconds poll_period{5000};      // between wakes when nothing is reported
    std::chrono::milliseconds fallback_period{1000};  // the same without the notification socket
    std::chrono::milliseconds debounce{150};          // after every wake, with notifications only
    bool notifications = true;                        // false: poll as if the socket had failed
    // The enumeration; usable_interfaces unless a test replaces it.
    std::function<Result<InterfaceList, IoError>()> enumerate = usable_interfaces;
};

// Publishes the first list (empty when the enumeration fails) and starts the watcher task,
// detached, on `executor`.
WatchReceiver<InterfaceList> start_address_watcher(const boost::asio::any_io_executor& executor,
                                                   AddressWatcherOptions options = {});

}  // namespace wendaro
