// What the system's clocks tell beyond the steady clock the program runs on.
//
// Thread: any; no state.
#pragma once

#include <chrono>

namespace wendaro {

// Time the machine has spent suspended since it booted (CLOCK_BOOTTIME − CLOCK_MONOTONIC): it
// grows only while the machine sleeps, so a slow loop or a clock step is never taken for sleep.
std::chrono::nanoseconds time_suspended_since_boot();

}  // namespace wendaro
