/*
 * Starts programs through posix_spawnp without a shell, passing a filtered copy of the
 * environment, sets variables in this process's environment, and ends the process with _exit after
 * flushing stdio.
 */
#include "platform/os/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wendaro {

Result<void, IoError> start_program(const std::vector<std::string>& argv, const std::vector<std::string>& drop) {
    if (argv.empty()) return IoError::from_errno(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawnp takes char* const[]; argv outlives the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool dropped = std::ranges::any_of(drop, [&](const std::string& name) {
            // Matches whole names only: with drop = {"PATH"}, "PATH=/bin" is left out and
            // "PATHEXT=x" stays.
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        });
        if (!dropped) env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec as its own result, so "not found" arrives here.
    if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()); rc != 0)
        return IoError::from_errno(rc);
    // The detached thread waits for this one child, so its exit status is collected and discarded.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

Result<void, IoError> set_environment(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return IoError::from_errno(errno);
    return {};
}

[[noreturn]] void end_process(int status) {
    // _exit does not flush stdio buffers, so anything still buffered would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace wendaro
