// Saturating arithmetic for byte counts, rates and durations: results stop at the ends of
// their range instead of wrapping, and converting a double never has undefined behaviour
// (not a number or negative gives 0, too large gives the largest value).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace wendaro {

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;  // also not a number
    // 2^64 as a double; every double below it converts exactly.
    if (x >= 18446744073709551616.0) return u64_max;
    return static_cast<std::uint64_t>(x);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? u64_max : s;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? u64_max : p;
}

// Seconds as a steady-clock duration, within [0, `cap`].
inline std::chrono::steady_clock::duration saturating_duration(
    double seconds, std::chrono::steady_clock::duration cap = std::chrono::hours(24 * 365 * 100)) {
    using D = std::chrono::steady_clock::duration;
    if (!(seconds > 0.0)) return D::zero();
    const double ticks = seconds * static_cast<double>(D::period::den) / static_cast<double>(D::period::num);
    if (!(ticks < static_cast<double>(cap.count()))) return cap;
    return D(static_cast<D::rep>(ticks));
}

// t + d, stopping at the clock's last instant.
inline std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                            std::chrono::steady_clock::duration d) {
    using TP = std::chrono::steady_clock::time_point;
    using D = std::chrono::steady_clock::duration;
    if (d > D::zero() && t.time_since_epoch() > D::max() - d) return TP::max();
    return t + d;
}

}  // namespace wendaro
