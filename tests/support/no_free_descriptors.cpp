/*
 * Exhausts this process's file descriptors. The constructor caps the soft RLIMIT_NOFILE just above
 * the highest open descriptor and fills every free slot with /dev/null; release closes the fillers
 * and restores the saved limit.
 */
#include "tests/support/no_free_descriptors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace wendaro::test {

NoFreeDescriptors::NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
        ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
        return;
    }
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename()));
    rlimit low = saved_;
    // Example: descriptors 0 to 2 open and the iterator's on 3 give a limit of 5, which leaves 3
    // and 4 for fillers.
    low.rlim_cur = static_cast<rlim_t>(highest + 2);  // the directory iterator's own descriptor is gone again
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
        ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
        return;
    }
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    const int error = errno;
    // Opening stops at the first failure, and only EMFILE counts as success.
    ok_ = error == EMFILE;
    if (!ok_) ADD_FAILURE() << "opening /dev/null ended with " << std::strerror(error) << ", not EMFILE";
}

void NoFreeDescriptors::release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
}

}  // namespace wendaro::test
