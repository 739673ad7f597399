#include "platform/os/descriptors.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>

namespace wendaro {

namespace {

// fs.nr_open, the kernel's ceiling for any process's limit; nothing when it cannot be read.
std::optional<std::uint64_t> kernel_ceiling() {
    std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
    if (!f) return std::nullopt;
    unsigned long long n = 0;
    const bool read = std::fscanf(f, "%llu", &n) == 1;
    std::fclose(f);
    if (!read) return std::nullopt;
    return n;
}

}  // namespace

Result<DescriptorLimits, IoError> descriptor_limits() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return IoError::from_errno(errno);
    return DescriptorLimits{r.rlim_cur, r.rlim_max};
}

Result<DescriptorLimits, IoError> raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return IoError::from_errno(errno);
    rlim_t target = r.rlim_max;
    // An unlimited hard limit cannot be the soft one: the kernel takes at most fs.nr_open.
    if (auto ceiling = kernel_ceiling(); ceiling && (target == RLIM_INFINITY || target > *ceiling))
        target = static_cast<rlim_t>(*ceiling);
    if (target > r.rlim_cur) {
        rlimit raised = r;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return IoError::from_errno(errno);
    }
    return descriptor_limits();
}

std::optional<std::uint64_t> descriptors_left() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::uint64_t open = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++open;
    ::closedir(dir);
    // The directory's own descriptor was counted and is closed again.
    if (open > 0) --open;
    return open >= r.rlim_cur ? 0 : r.rlim_cur - open;
}

}  // namespace wendaro
