// A program a test starts and reads one line from, such as a server that prints the port or
// the address it listens on: its standard output goes to a pipe that is read up to the first
// line, its standard error to /dev/null. When the object goes, the program is sent
// `end_signal` and reaped.
//
// Thread: made and destroyed on one test thread.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace wendaro::test {

class ChildProcess {
public:
    // Starts argv[0] (through PATH when it holds no slash) with `argv` as its arguments and this
    // process's environment, and reads its first line; started() is false when it could not start.
    explicit ChildProcess(const std::vector<std::string>& argv, int end_signal = SIGTERM);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // What the program printed up to its first newline (or up to its end); empty when it
    // printed nothing or did not start.
    const std::string& first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    int end_signal_;
    std::string first_line_;
};

}  // namespace wendaro::test
