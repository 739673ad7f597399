// Starting other programs, the environment they get, and ending this one.
//
// Thread: start_program blocks the calling thread only for the start of the program; the
// started process is reaped by a short-lived thread of its own, so it never stays a zombie.
// set_environment only while no other thread runs; end_process from any thread.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <string>
#include <vector>

namespace wendaro {

// Starts argv[0], found through PATH when it holds no slash, with `argv` as its arguments
// (no shell ever reads them) and this process's environment less the variables named in
// `drop`, and does not wait for it. Fails with the system's error when the program cannot be
// started (not found, not executable, no process left).
Result<void, IoError> start_program(const std::vector<std::string>& argv, const std::vector<std::string>& drop = {});

// Sets the variable `name` of this process's environment to `value`, replacing a value it had:
// what std::getenv reads from then on and what the programs start_program starts get. No
// other thread may read or write the environment meanwhile: call it before any starts.
// EINVAL for an empty name or one that holds '='.
Result<void, IoError> set_environment(const std::string& name, const std::string& value);

// Ends this process at once with `status`, after flushing the standard output and error
// streams: no exit handler and no destructor of a static object runs, so nothing races the
// threads that are still working.
[[noreturn]] void end_process(int status);

}  // namespace wendaro
