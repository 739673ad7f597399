#include "app/host/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace wendaro {
namespace {

constexpr std::string_view answer = "ok\n";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<void, IoError> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return IoError::from_errno(errno);
    }
    return {};
}

// The socket's address through the folder's descriptor, so a long folder path still fits
// sun_path.
sockaddr_un socket_address(int dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + instance_socket_name;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// True when the running program answered (or closed the connection after accepting it).
bool tell_running(int dir_fd, std::chrono::steady_clock::time_point deadline) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;
    sockaddr_un addr = socket_address(dir_fd);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    char buf[8];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{sock.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return true;
        ssize_t n = ::read(sock.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        return true;  // the answer, or the end of the connection: either way it was heard
    }
}

Result<int, IoError> listen_on(int dir_fd) {
    if (::unlinkat(dir_fd, instance_socket_name, 0) != 0 && errno != ENOENT) return IoError::from_errno(errno);
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return IoError::from_errno(errno);
    sockaddr_un addr = socket_address(dir_fd);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return IoError::from_errno(errno);
    if (::listen(sock.get(), 16) != 0) return IoError::from_errno(errno);
    return Result<int, IoError>(boost::system::in_place_value, sock.release());
}

bool same_user(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

Result<InstanceClaim, IoError> claim_instance(const std::filesystem::path& state_dir, std::chrono::milliseconds wait) {
    auto made = make_private_dirs(state_dir);
    if (!made) return made.error();
    Fd dir(::open(state_dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (dir.get() < 0) return IoError::from_errno(errno);
    Fd lock(::openat(dir.get(), instance_lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return IoError::from_errno(errno);

    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listening = listen_on(dir.get());
            if (!listening) return listening.error();
            return InstanceClaim{true, lock.release(), *listening};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return IoError::from_errno(errno);
        // The holder may still be on its way to listening, or may just have ended.
        if (tell_running(dir.get(), deadline) || std::chrono::steady_clock::now() >= deadline) {
            return InstanceClaim{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void watch_second_starts(const InstanceClaim& claim, std::function<void()> on_second_start) {
    auto* callback = new std::function<void()>(std::move(on_second_start));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, claim.listen_fd, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            for (;;) {
                int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) break;  // EAGAIN: all taken; anything else: try again on the next wake
                bool ours = same_user(conn);
                if (ours) {
                    [[maybe_unused]] auto n = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                ::close(conn);
                if (ours) (*static_cast<std::function<void()>*>(data))();
            }
            return G_SOURCE_CONTINUE;
        },
        callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace wendaro
