// How many descriptors (files, sockets, pipes) this process may hold.
//
// Thread: any. The limit is the whole process's; raising it is meant for the start of the
// program, before other threads open descriptors.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <optional>

namespace wendaro {

// The two limits of open descriptors (RLIMIT_NOFILE): the one enforced (soft) and the highest
// the process may raise it to (hard).
struct DescriptorLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    bool operator==(const DescriptorLimits&) const = default;
};

Result<DescriptorLimits, IoError> descriptor_limits();

// Raises the soft limit to the hard one (many systems start programs at 1,024 of a far higher
// hard limit) and gives the limits as they then stand. A hard limit the kernel would refuse
// (above fs.nr_open) is capped at fs.nr_open.
Result<DescriptorLimits, IoError> raise_descriptor_limit();

// How many more descriptors this process may open now: the soft limit less the descriptors
// open (counted in /proc/self/fd); none when either cannot be read, as at the limit itself,
// where the folder cannot be opened.
std::optional<std::uint64_t> descriptors_left();

}  // namespace wendaro
