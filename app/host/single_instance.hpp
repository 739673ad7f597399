// One running program per state folder: a flock()ed lock file and a Unix socket in the folder.
// The first start holds the lock for its whole life and listens on the socket; a later start
// finds the lock taken, connects, waits for the running program's "ok" and then ends (it opens
// no window). Two starts racing for a fresh folder end with exactly one holder of the lock.
//
// Thread: `claim_instance` runs on the program's first thread before the window exists;
// `watch_second_starts` and its callback run on the UI thread (GLib main loop).
// Ownership: the lock and the socket stay open until the process ends; the kernel drops the
// lock with the process, and the next first start replaces a socket file left behind.
#pragma once

#include "platform/os/files.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

namespace wendaro {

inline constexpr const char* instance_lock_name = "wendaro.lock";
inline constexpr const char* instance_socket_name = "wendaro.sock";

struct InstanceClaim {
    bool first = false;   // false: a running program was told to show its window
    FileHandle lock;      // first only: holds the lock
    FileHandle listener;  // first only
};

// Creates the state folder (0700, with missing parents) when it is missing, then takes the
// lock or hands over to the holder. A holder that does not answer within `wait` counts as
// told (the second start still ends). Fails, naming the entry and the reason, when the
// folder, the lock file or the socket cannot be made or the lock cannot be taken: a link at
// the lock's name is never opened, and a folder at the socket's name is not removed. The
// program must then not run, since nothing would keep a second one off the same state.
Result<InstanceClaim, IoError> claim_instance(const std::filesystem::path& state_dir,
                                              std::chrono::milliseconds wait = std::chrono::seconds(10));

// Calls `on_second_start` on the UI thread for every later start of the same user, after
// answering it. While the program has no descriptor to spare for the connection, the listener
// looks again every 50 ms rather than at every turn of the main loop.
void watch_second_starts(const InstanceClaim& claim, std::function<void()> on_second_start);

}  // namespace wendaro
