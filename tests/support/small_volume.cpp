/*
 * Mounts a tmpfs limited to `bytes` over the folder, created if missing; it can be filled with one
 * file or remounted read-only. A failed mount only leaves `mounted_` false, and both fill and
 * make_read_only check for that.
 */
#include "tests/support/small_volume.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

namespace wendaro::test {

SmallVolume::SmallVolume(std::filesystem::path at, std::size_t bytes) : path_(std::move(at)), bytes_(bytes) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + std::to_string(bytes_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallVolume::~SmallVolume() {
    // MNT_DETACH unmounts even while files inside are still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallVolume::fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(4096, 'x');
    // Bounded: the volume holds bytes_ at most.
    for (std::size_t written = 0; written <= bytes_;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool SmallVolume::make_read_only() {
    return mounted_ && ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace wendaro::test
