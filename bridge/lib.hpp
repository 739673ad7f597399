// The browser bridge's listener: HTTP/1.1 on 127.0.0.1, first free port of BRIDGE_PORTS,
// served to loopback peers only, every request handed to handle_request.
//
// Thread: start_bridge is called once (set-up) with the runtime's executor; the accept task
// and one task per connection then run on the runtime's worker threads, each connection on
// its own strand, until the runtime ends (debug builds check that a connection's task and its
// body run on the socket's strand). Nothing here takes a lock.
// Ownership: the listener belongs to the accept task, each connection to its task.
#pragma once

#include "bridge/request.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {

inline constexpr std::array<std::uint16_t, 3> BRIDGE_PORTS = {47610, 47611, 47612};

// How long a connection may take to send a request head, from the moment the server starts
// waiting for it (after accepting, and after each reply on a kept-alive connection).
inline constexpr std::chrono::seconds HEAD_DEADLINE{5};
// How long a request's body may take to arrive, from the moment the handler starts reading it,
// and how long a reply may take to be written. Like the head's, neither deadline is moved by
// bytes that arrive or leave meanwhile: a peer that trickles or stops still loses the
// connection in time.
inline constexpr std::chrono::seconds BODY_DEADLINE{5};
inline constexpr std::chrono::seconds REPLY_DEADLINE{5};
// Open connections, counted apart for the program's own account and for all other accounts of
// the machine together (a peer whose account cannot be told counts as another's). A connection
// beyond its share is closed at once, before anything is read from it. So other local users
// hold at most OTHER_ACCOUNTS_CONNECTIONS of the process's descriptors between them, far below
// any limit of descriptors, and never the room of the user's own browser.
inline constexpr std::size_t OWN_ACCOUNT_CONNECTIONS = 256;
inline constexpr std::size_t OTHER_ACCOUNTS_CONNECTIONS = 64;
// How long the accept loop rests after a failed accept (for instance when the process has
// no free descriptor), so that a lasting failure does not spin the CPU.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

// A port of the list that another program was listening on, so the bridge went on to the
// next: a paired extension still set to it hands its links and its token to that program.
struct TakenPort {
    std::uint16_t port = 0;
    std::optional<std::string> account;  // the holder's account, when the system tells it
    bool operator==(const TakenPort&) const = default;
};

// What a started bridge leaves behind. The accept task runs on the runtime until it ends;
// nothing stops it.
struct BridgeHandle {
    std::uint16_t port = 0;        // the port the listener bound
    std::vector<TakenPort> taken;  // the ports before it that others held, in list order
};

// The ports of `ports` on which another listener of the loopback address is found now, with the
// holder's account when the system names it: what a bridge that could bind none of them tells.
std::vector<TakenPort> held_ports(std::span<const std::uint16_t> ports);

// Binds 127.0.0.1 on the first port of `ports` that takes a listener (backlog 4096, no
// address reuse) and starts the accept task on `executor`; the ports passed over because
// they were in use are named in the handle, with their holders, and reported. Fails with the last port's error
// when none binds ("no port given" for an empty list). `clock` replaces the wall clock that
// judges a signed offer's "ts", `deadlines` the steady clock of the deadlines (tests).
Result<BridgeHandle, IoError> start_bridge(const boost::asio::any_io_executor& executor, std::string token,
                                           OfferHandler on_offer, std::span<const std::uint16_t> ports = BRIDGE_PORTS,
                                           std::shared_ptr<const UnixClock> clock = nullptr,
                                           std::shared_ptr<const Clock> deadlines = nullptr);

// 127.0.0.0/8 and ::1 exactly (not an IPv4-mapped address).
bool is_loopback_peer(const boost::asio::ip::address& peer);

// Accepts forever: peers that are not loopback, and connections beyond their account's share,
// are closed unanswered; every other connection gets its own serve_connection task.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, BridgeContext context);

// Serves HTTP/1.1 on one connection, one request at a time, until the peer leaves, a request
// or reply closes it, a deadline passes, or an I/O error occurs. The deadlines are timed by
// `context.deadlines`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, BridgeContext context);

}  // namespace wendaro
