// A second account on this machine, for tests of what another local user may or may not do.
//
// Made with useradd (no home folder, no login shell, a group of its own) under a name unique
// to this process, and removed with userdel when the object goes, also when the test fails.
// Making one needs root: where it cannot be made, `why_not` says why and the test skips.
//
// Threads: made and removed by one test thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendaro::test {

class OtherUser {
public:
    OtherUser();
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // Why the account could not be made; nothing when it was.
    const std::optional<std::string>& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    std::uint32_t uid() const { return uid_; }
    std::uint32_t gid() const { return gid_; }

private:
    std::string name_;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::optional<std::string> why_not_;
};

}  // namespace wendaro::test
