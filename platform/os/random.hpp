// System randomness: the kernel's generator through getrandom(2), with /dev/urandom where the
// call is missing. Good for secrets (tokens, keys, nonces) and for jitter alike.
//
// Thread: any; no state is kept between calls.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace wendaro {

// Fills `out` completely, or fails with the text "no system randomness" when neither source
// can deliver.
Result<void, IoError> fill_random(std::span<std::byte> out);

// A uniformly drawn 64-bit number.
Result<std::uint64_t, IoError> random_u64();

// A uniformly drawn number in [0, 1), a multiple of 2^-53.
Result<double, IoError> random_unit();

}  // namespace wendaro
