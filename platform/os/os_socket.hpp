// Socket calls of the operating system that the layers above make on plain descriptors,
// so that the bridge, the engine and the network layer hold no system call of their own.
//
// Thread: any; each call works on the descriptor it is given and blocks only for the call.
#pragma once

#include "platform/os/files.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendaro {

// A TCP listener on 127.0.0.1:`port` (0: a free port), non-blocking and close-on-exec from
// the start and without the address-reuse option, listening with `backlog`. The caller owns
// the descriptor.
Result<int, IoError> open_loopback_listener(std::uint16_t port, int backlog);

// The user id of the program listening on TCP `port` where it keeps a connection to
// 127.0.0.1:`port` from being bound (a listener on 127.0.0.1, on 0.0.0.0 or on ::), as the
// system's socket tables (/proc/net/tcp, /proc/net/tcp6) give it; none when no such listener
// is listed.
std::optional<std::uint32_t> loopback_port_holder(std::uint16_t port);

// Marks the descriptor close-on-exec, so that a started program does not inherit it.
// Best effort: a descriptor that refuses keeps its flags.
void set_close_on_exec(int fd);

// Closes a descriptor that nothing else owns.
void close_descriptor(int fd);

// ---- TCP sockets that connect out ----

// A non-blocking, close-on-exec TCP socket of IPv6 (`v6`) or IPv4. The caller owns it.
Result<int, IoError> open_tcp_socket(bool v6);
// Sends every write at once (TCP_NODELAY).
Result<void, IoError> set_no_delay(int fd);
// Keep-alive probes: the first after `idle_s` seconds of silence, then one every `interval_s`
// seconds; the connection is given up after `probes` unanswered ones.
Result<void, IoError> set_keepalive(int fd, int idle_s, int interval_s, int probes);
// Pins the socket to an interface: SO_BINDTOIFINDEX, or SO_BINDTODEVICE with the name on
// kernels without it. The route lookup then uses this interface's routes only.
Result<void, IoError> pin_to_interface(int fd, std::uint32_t index, const std::string& name);
// Leaves the port of a socket bound to port 0 to connect time (IP_BIND_ADDRESS_NO_PORT), so
// that many connections from one address do not exhaust the ephemeral ports at bind time.
Result<void, IoError> defer_port_to_connect(int fd);
// Binds the socket to a local address: `size` bytes of a sockaddr_in or sockaddr_in6.
Result<void, IoError> bind_socket(int fd, const void* address, std::size_t size);
// Starts connecting to a remote address (as for bind_socket): true when the connection is up
// at once, false when it is under way.
Result<bool, IoError> start_connect(int fd, const void* address, std::size_t size);
// A connection under way, looked at without waiting: nothing while it is still under way;
// else 0 when it is up, or the errno value it failed with.
std::optional<int> connect_outcome(int fd);

// ---- Any connected socket ----

// Bytes received on the socket and not yet read (FIONREAD); 0 when the system cannot tell.
std::size_t queued_input_bytes(int fd);

// True when the socket has nothing to read and shows no end of stream, reset or error: a
// look that does not wait (poll with POLLIN | POLLRDHUP). A failed look counts as not quiet.
bool socket_is_quiet(int fd);

// The effective user id of the account whose socket is the other end of the TCP connection
// `fd` made on this machine (over loopback), from the kernel's socket table (NETLINK_SOCK_DIAG,
// asked for the socket whose addresses are this one's reversed). Nothing when it cannot be
// told: the other end is gone or closing, or the table cannot be asked.
std::optional<std::uint32_t> tcp_peer_user_id(int fd);

// The socket's receive buffer in bytes (SO_RCVBUF); nothing when the system cannot tell.
std::optional<int> receive_buffer_size(int fd);

// Asks for a wake-up only once `bytes` (at least 1) have arrived (SO_RCVLOWAT); false when
// the socket refuses, and the mark stays as it was.
bool set_receive_low_water(int fd, int bytes);

// Moves up to `max` bytes from the socket into the pipe whose write end is `pipe_write_fd`,
// without waiting and without passing them through user space (splice; an interrupted call
// is repeated). Gives the bytes moved, 0 at the end of the stream, or the error: EAGAIN when
// the socket has nothing yet or the pipe is full.
Result<std::size_t, IoError> splice_from_socket(int fd, int pipe_write_fd, std::size_t max);

// Reads what the socket holds, without waiting, into `first` and, once that is full, into
// `second` (one call; an interrupted call is repeated). Gives the bytes read, 0 at the end of
// the stream, or the error: EAGAIN when the socket has nothing yet.
Result<std::size_t, IoError> receive_now(int fd, std::span<char> first, std::span<char> second);

// ---- Local stream sockets named in a folder (Unix domain) ----
// Their address goes through the folder's descriptor (/proc/self/fd/N/name), so that a long
// folder path still fits the address.

// A listening socket at `name` in `folder`, non-blocking and close-on-exec, listening with
// `backlog`. What is at that name first (a socket left by an ended program, a file, a link)
// is removed; a folder there is not (EISDIR).
Result<FileHandle, IoError> listen_local(const FileHandle& folder, const char* name, int backlog);
// Connects to the socket at `name` in `folder` (a close-on-exec socket whose calls block).
Result<FileHandle, IoError> connect_local(const FileHandle& folder, const char* name);
// Takes one waiting connection from a non-blocking listener (close-on-exec); EAGAIN when none
// waits.
Result<FileHandle, IoError> accept_local(int listener_fd);
// The effective user id of the process that made the other end of a local connection.
std::optional<std::uint32_t> peer_user_id(int fd);
// Waits at most `timeout` until the socket has something to read or its other end has
// closed: true then; false when the time is up or the wait fails. Interrupted waits go on.
bool wait_readable(int fd, std::chrono::milliseconds timeout);
// Sends what the socket takes at once of `bytes` without raising SIGPIPE: the bytes taken.
Result<std::size_t, IoError> send_some(int fd, std::string_view bytes);

}  // namespace wendaro
