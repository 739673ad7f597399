// Socket calls of the operating system that the layers above make on plain descriptors,
// so that the bridge holds no system call of its own.
//
// Thread: any; each call works on the descriptor it is given and blocks only for the call.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstdint>

namespace wendaro {

// A TCP listener on 127.0.0.1:`port` (0: a free port), non-blocking and close-on-exec from
// the start and without the address-reuse option, listening with `backlog`. The caller owns
// the descriptor.
Result<int, IoError> open_loopback_listener(std::uint16_t port, int backlog);

// Marks the descriptor close-on-exec, so that a started program does not inherit it.
// Best effort: a descriptor that refuses keeps its flags.
void set_close_on_exec(int fd);

// Closes a descriptor that nothing else owns.
void close_descriptor(int fd);

}  // namespace wendaro
