// Route netlink sockets: how the kernel lists the network interfaces, their addresses and
// routes, and tells of changes to them. The messages themselves are read by the network layer.
//
// Thread: any; each call works on the descriptor it is given. The sockets see the network
// namespace of the thread that opens them. The caller owns every descriptor it is given.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstddef>
#include <span>

namespace wendaro {

// A close-on-exec socket for dump requests; its reads block.
Result<int, IoError> open_route_socket();

// A non-blocking, close-on-exec socket that receives every link, address and route change of
// both address families.
Result<int, IoError> open_route_change_socket();

// Sends one request message to the kernel.
Result<void, IoError> send_to_kernel(int fd, std::span<const char> message);

// Waits for the next datagram of messages and places it at the start of `buffer`: its length.
// A datagram larger than the buffer fails with EMSGSIZE. An interrupted wait is repeated.
Result<std::size_t, IoError> receive_messages(int fd, std::span<char> buffer);

// Takes every message queued on a non-blocking socket and throws them away.
void drain_messages(int fd);

}  // namespace wendaro
