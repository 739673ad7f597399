// No file descriptor left to this process for the life of an object, so that a test can see
// what fails with EMFILE: the soft RLIMIT_NOFILE is lowered to just above the highest open
// descriptor and every free one below it is taken by /dev/null.
//
// Thread: made and released by one test thread, while no other thread opens or closes
// descriptors (the count would be off).
#pragma once

#include <sys/resource.h>

#include <vector>

namespace wendaro::test {

class NoFreeDescriptors {
public:
    // A failure to lower the limit or to take every descriptor is a test failure and leaves
    // ok() false.
    NoFreeDescriptors();
    ~NoFreeDescriptors() { release(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    bool ok() const { return ok_; }
    // Closes the descriptors it took and puts the limit back; nothing the second time.
    void release();

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool ok_ = false;
    std::vector<int> fillers_;
};

}  // namespace wendaro::test
