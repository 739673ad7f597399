#include "app/host/single_instance.hpp"

#include "platform/os/files.hpp"
#include "platform/os/os_socket.hpp"
#include "platform/os/user.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <string>
#include <thread>

namespace wendaro {
namespace {

constexpr std::string_view answer = "ok\n";

// The error of one step of the guard, naming the entry it was about.
IoError about(const std::filesystem::path& entry, const IoError& e) {
    // O_NOFOLLOW reports a link at the name as a loop of links.
    const std::string reason = e.code == ELOOP ? std::string("it is a symbolic link") : e.text;
    return IoError{e.code, entry.string() + ": " + reason};
}

// True when the running program answered (or closed the connection after accepting it).
bool tell_running(const FileHandle& dir, std::chrono::steady_clock::time_point deadline) {
    auto sock = connect_local(dir, instance_socket_name);
    if (!sock) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0 && wait_readable(sock->fd(), left)) {
        char buf[8];
        [[maybe_unused]] auto heard = read_some(*sock, buf);
    }
    return true;  // the answer, the end of the connection or the deadline: either way it was heard
}

}  // namespace

Result<InstanceClaim, IoError> claim_instance(const std::filesystem::path& state_dir, std::chrono::milliseconds wait) {
    if (auto made = make_private_folders(state_dir); !made) return about(state_dir, made.error());
    auto dir = open_folder(state_dir);
    if (!dir) return about(state_dir, dir.error());
    const std::filesystem::path lock_path = state_dir / instance_lock_name;
    auto lock = open_lock_file(*dir, instance_lock_name);
    if (!lock) return about(lock_path, lock.error());

    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto taken = try_lock(*lock);
        if (!taken) return about(lock_path, taken.error());
        if (*taken) {
            auto listening = listen_local(*dir, instance_socket_name, 16);
            if (!listening) return about(state_dir / instance_socket_name, listening.error());
            return InstanceClaim{true, std::move(*lock), std::move(*listening)};
        }
        // The holder may still be on its way to listening, or may just have ended.
        if (tell_running(*dir, deadline) || std::chrono::steady_clock::now() >= deadline) return InstanceClaim{};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The listener's watch on the GLib main loop. An accept that fails for want of a resource (no
// descriptor to spare, no memory) leaves the connection waiting, so the listener stays
// readable: the watch then steps aside for `accept_retry_pause_ms` instead of being called again
// at once, which would keep the UI thread busy until a descriptor frees.
struct SecondStarts {
    int fd = -1;
    std::function<void()> on_second_start;
};

constexpr guint accept_retry_pause_ms = 50;

void watch_listener(SecondStarts* watch);

gboolean on_listener_ready(gint fd, GIOCondition, gpointer data) {
    auto* watch = static_cast<SecondStarts*>(data);
    for (;;) {
        auto conn = accept_local(fd);
        if (!conn) {
            const int code = conn.error().code;
            if (code == EAGAIN || code == EWOULDBLOCK) return G_SOURCE_CONTINUE;
            // The connection gave up before it was taken: look at the next one.
            if (code == ECONNABORTED || code == EPROTO) continue;
            g_timeout_add(
                accept_retry_pause_ms,
                [](gpointer w) -> gboolean {
                    watch_listener(static_cast<SecondStarts*>(w));
                    return G_SOURCE_REMOVE;
                },
                watch);
            return G_SOURCE_REMOVE;
        }
        const bool ours = peer_user_id(conn->fd()) == current_user_id();
        if (ours) {
            [[maybe_unused]] auto sent = send_some(conn->fd(), answer);
        }
        conn->close();
        if (ours) watch->on_second_start();
    }
}

void watch_listener(SecondStarts* watch) { g_unix_fd_add(watch->fd, G_IO_IN, on_listener_ready, watch); }

}  // namespace

void watch_second_starts(const InstanceClaim& claim, std::function<void()> on_second_start) {
    // Lives as long as the program: the listener is never closed.
    watch_listener(new SecondStarts{claim.listener.fd(), std::move(on_second_start)});
}

}  // namespace wendaro
