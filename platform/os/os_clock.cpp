/*
 * Measures suspended time as the boot clock minus the monotonic clock.
 */
#include "platform/os/os_clock.hpp"

#include <time.h>

namespace wendaro {

std::chrono::nanoseconds time_suspended_since_boot() {
    timespec boot{}, mono{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    // A negative nanosecond difference borrows from the seconds term.
    return std::chrono::nanoseconds((boot.tv_sec - mono.tv_sec) * 1'000'000'000LL + (boot.tv_nsec - mono.tv_nsec));
}

}  // namespace wendaro
