/*
 * Creates a temporary system account with useradd and removes it with userdel, both retried while
 * the account files are locked, so a test can hold TCP sockets created under another user's ids.
 * make_sockets forks a child that drops to that account's ids, opens the sockets and passes them
 * back over a Unix socket pair with SCM_RIGHTS, and the parent collects them. A constructor
 * failure records its reason in why_not_.
 */
#include "tests/support/other_user.hpp"

#include "tests/support/netns.hpp"

#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <thread>

namespace wendaro::test {
namespace {

// Gives each account made by this process its own name suffix.
std::atomic<int> made_count{0};

// useradd and userdel lock the account files: tests running beside each other may meet a
// lock held for a moment, so a refused run is tried again a few times.
CommandResult run_retrying(const std::vector<std::string>& argv) {
    CommandResult result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = run_command(argv);
        // Only failures whose output mentions lock are retried, up to 20 tries 100 ms apart, about
        // two seconds in all; any other failure returns at once.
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
    // Example: pid 1234 and the process's first account give wdt1234x0.
    name_ = "wdt" + std::to_string(::getpid()) + "x" + std::to_string(made_count++);
    auto added = run_retrying({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (added.status != 0) {
        why_not_ = "useradd failed: " + added.output;
        // Clearing the name keeps the destructor from running userdel for an account that was
        // never made.
        name_.clear();
        return;
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) {
        why_not_ = "the new account " + name_ + " is not in the user database";
        // The name stays set here, so the destructor still removes the account.
        return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

OtherUser::~OtherUser() {
    if (!name_.empty()) run_retrying({"userdel", name_});
}

}  // namespace wendaro::test

namespace wendaro::test {

std::vector<int> OtherUser::make_sockets(std::size_t n) const {
    std::vector<int> out;
    // With uid 0 the child would stay root, so no sockets are made.
    if (name_.empty() || uid_ == 0) return out;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return out;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return out;
    }
    if (child == 0) {
        // Only system calls from here on: the test process has other threads, which the child
        // does not have. The raw calls also skip glibc's changing of ids in every thread.
        ::close(pair[0]);
        // Groups are cleared and the group id is set before the user id, because once the user id
        // is not root the process can no longer change its groups.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid_, gid_, gid_) != 0 ||
            ::syscall(SYS_setresuid, uid_, uid_, uid_) != 0)
            ::_exit(1);
        // Sockets go in batches of up to 200 per message, matching the parent's 200-entry buffer;
        // n = 450 gives messages of 200, 200 and 50.
        constexpr std::size_t per_message = 200;
        for (std::size_t sent = 0; sent < n;) {
            int fds[per_message];
            std::size_t k = 0;
            for (; k < per_message && sent + k < n; ++k) {
                fds[k] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // If socket creation fails part way, the batch is sent with what was made; a batch
                // with nothing in it ends the child with status 1.
                if (fds[k] < 0) break;
            }
            if (k == 0) ::_exit(1);
            char control[CMSG_SPACE(sizeof fds)] = {};
            char byte = 's';
            iovec iov{&byte, 1};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(k * sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(k * sizeof(int));
            std::memcpy(CMSG_DATA(c), fds, k * sizeof(int));
            // Each message carries one data byte, because the parent treats any receive other than
            // exactly one byte as the end.
            if (::sendmsg(pair[1], &msg, MSG_NOSIGNAL) != 1) ::_exit(1);
            // The child's copies are closed once sent; the parent's received copies keep the
            // sockets open.
            for (std::size_t i = 0; i < k; ++i) ::close(fds[i]);
            sent += k;
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    while (out.size() < n) {
        pollfd p{pair[0], POLLIN, 0};
        // Waits up to 10 s for each message; a timeout, the child's exit (end of file) or an error
        // ends collection, so fewer than n descriptors may be returned.
        if (::poll(&p, 1, 10'000) != 1) break;
        int fds[200];
        char control[CMSG_SPACE(sizeof fds)] = {};
        char byte = 0;
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
        if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) != 1) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The descriptor count is the control message's payload length divided by the size of
            // an int.
            const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            std::memcpy(fds, CMSG_DATA(c), k * sizeof(int));
            out.insert(out.end(), fds, fds + k);
        }
    }
    ::close(pair[0]);
    int status = 0;
    // Reaps the child; its exit status is not examined.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return out;
}

}  // namespace wendaro::test
