#include "tests/support/other_user.hpp"

#include "tests/support/netns.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace wendaro::test {
namespace {

std::atomic<int> made_count{0};

// useradd and userdel lock the account files: tests running beside each other may meet a
// lock held for a moment, so a refused run is tried again a few times.
CommandResult run_retrying(const std::vector<std::string>& argv) {
    CommandResult result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = run_command(argv);
        if (result.status == 0 || result.output.find("lock") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

}  // namespace

OtherUser::OtherUser() {
    if (::geteuid() != 0) {
        why_not_ = "another account can be made only by root";
        return;
    }
    name_ = "wdt" + std::to_string(::getpid()) + "x" + std::to_string(made_count++);
    auto added = run_retrying({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (added.status != 0) {
        why_not_ = "useradd failed: " + added.output;
        name_.clear();
        return;
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) {
        why_not_ = "the new account " + name_ + " is not in the user database";
        return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

OtherUser::~OtherUser() {
    if (!name_.empty()) run_retrying({"userdel", name_});
}

}  // namespace wendaro::test
