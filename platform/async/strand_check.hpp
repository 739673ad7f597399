// The threading rule of an object that lives on a strand, checked: its entry points call
// assert_running_in with the strand, and a debug build stops at a call from anywhere else.
// Release builds (NDEBUG) compile the check away.
//
// Threads: running_in may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cassert>

namespace wendaro {

// True when the calling thread runs `executor`'s work now: inside the strand for a strand of
// an io_context's executor (or of an any_io_executor), on one of the io_context's threads for
// the io_context's own executor. True for every other kind of executor, which cannot tell.
bool running_in(const boost::asio::any_io_executor& executor);

inline void assert_running_in([[maybe_unused]] const boost::asio::any_io_executor& executor) {
    assert(running_in(executor) && "called outside the strand the object lives on");
}

}  // namespace wendaro
