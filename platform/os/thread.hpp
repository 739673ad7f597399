// Threads of the operating system for work that blocks for good (a download's disk writer):
// started with a stack size and a name of their own, and joined by their owner.
//
// Threads: `start` may be called from any thread. The owner joins the thread when it goes or
// at `join`; a thread that ends up owning itself (its own last owner) is let go instead, since
// it cannot wait for itself.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace wendaro {

class OsThread {
public:
    OsThread() = default;
    OsThread(OsThread&& other) noexcept;
    OsThread& operator=(OsThread&& other) noexcept;
    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;
    ~OsThread() { join(); }

    // Runs `body` on a new thread with a stack of `stack_bytes` and the name `name` (the system
    // keeps its first 15 bytes). Fails with the system's error when the thread is refused.
    static Result<OsThread, IoError> start(std::function<void()> body, std::size_t stack_bytes,
                                           const std::string& name);

    bool joinable() const { return running_; }
    // Waits for the thread to end; at once when there is none.
    void join();

private:
    pthread_t thread_{};
    bool running_ = false;
};

}  // namespace wendaro
