/*
 * Starts a program with posix_spawnp, its standard output sent to a close-on-exec pipe, and reads
 * the program's first line in the constructor. The destructor then signals and reaps it. pid_
 * stays -1 when the pipe or the spawn fails, and both started() and the destructor check it.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wendaro::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int end_signal) : end_signal_(end_signal) {
    int out[2];
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child a standard output without close-on-exec, while both pipe ends close at
    // exec. Closing the parent's write end afterwards lets read see end of file once the child's
    // output closes.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read ends with the first newline or with the process.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    ::close(out[0]);
}

ChildProcess::~ChildProcess() {
    // A program that never started has nothing to signal or reap.
    if (pid_ <= 0) return;
    ::kill(pid_, end_signal_);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace wendaro::test
