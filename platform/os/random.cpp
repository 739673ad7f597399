/*
 * Fills buffers from getrandom, looping over short reads and signals, and falls back to
 * /dev/urandom for the part still unfilled when the call fails; the number helpers draw their bits
 * through that fill.
 */
#include "platform/os/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace wendaro {

namespace {

IoError no_randomness() { return IoError::own("no system randomness"); }

// Reads from /dev/urandom; false on any failure.
bool fill_from_device(std::span<std::byte> out) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error leaves done short, which reports failure.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == out.size();
}

}  // namespace

Result<void, IoError> fill_random(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ENOSYS on kernels before 3.17, EPERM under some seccomp filters.
            if (fill_from_device(out.subspan(done))) return {};
            return no_randomness();
        }
        // getrandom may return fewer bytes than asked; the loop continues where it stopped.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t, IoError> random_u64() {
    std::uint64_t v = 0;
    WENDARO_TRYV(fill_random(std::as_writable_bytes(std::span(&v, 1))));
    return {boost::system::in_place_value, v};
}

Result<double, IoError> random_unit() {
    WENDARO_TRY(std::uint64_t v, random_u64());
    // Keeps the top 53 bits, which a double holds exactly: v = 2^63 gives 2^52 · 2^-53 = 0.5, and
    // the largest v gives 1 − 2^-53.
    return {boost::system::in_place_value, static_cast<double>(v >> 11) * 0x1.0p-53};
}

}  // namespace wendaro
