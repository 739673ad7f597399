// A second account on this machine, for tests of what another local user may or may not do.
//
// Made with useradd (no home folder, no login shell, a group of its own) under a name unique
// to this process, and removed with userdel when the object goes, also when the test fails.
// Making one needs root: where it cannot be made, `why_not` says why and the test skips.
//
// Threads: made and removed by one test thread; make_sockets forks a child of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    // `n` IPv4 TCP sockets (close-on-exec, not yet connected) made by a process of this account
    // and handed over: they stay the account's own, so a server on this machine sees their
    // connections as the account's. The caller owns them. Fewer when the account could not make
    // them all (none when it could not be made at all).
    std::vector<int> make_sockets(std::size_t n) const;

private:
    std::string name_;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::optional<std::string> why_not_;
};

}  // namespace wendaro::test
