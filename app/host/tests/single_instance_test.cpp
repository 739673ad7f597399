// The single-instance guard's listener on a real GLib main loop and a real Unix socket.
#include "app/host/single_instance.hpp"

#include "tests/support/no_free_descriptors.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the default main context, as the UI thread does, for `span` or until `done` holds.
template <class Done>
void run_main_loop(std::chrono::milliseconds span, Done done) {
    bool over = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(span.count()),
        [](gpointer o) -> gboolean {
            *static_cast<bool*>(o) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over && !done()) g_main_context_iteration(nullptr, TRUE);
    if (!over) g_source_remove(timer);
}

// A second start that finds no descriptor to spare in the running program must not keep the UI
// thread busy while it waits, and is answered (and the window shown) once descriptors free.
TEST(SingleInstance, AcceptWithoutDescriptorsWaitsIdleAndAnswersOnceTheyFree) {
    test::TempDir dir;
    auto claim = claim_instance(dir.path());
    ASSERT_TRUE(claim) << claim.error().text;
    ASSERT_TRUE(claim->first);
    int shown = 0;
    watch_second_starts(*claim, [&shown] { ++shown; });
    run_main_loop(10ms, [] { return false; });  // the main context and its own descriptors exist

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / instance_socket_name).string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());

    test::NoFreeDescriptors full;
    ASSERT_TRUE(full.ok());

    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const double before = process_cpu_seconds();
    run_main_loop(1000ms, [] { return false; });
    const double cpu = process_cpu_seconds() - before;
    const int shown_without_descriptors = shown;

    full.release();
    EXPECT_LT(cpu, 0.2) << "seconds of CPU time in one second of a waiting second start";
    EXPECT_EQ(shown_without_descriptors, 0);

    run_main_loop(5000ms, [&shown] { return shown > 0; });
    EXPECT_EQ(shown, 1);
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[8] = {};
    EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "ok\n");
    ::close(client);
}

}  // namespace
}  // namespace wendaro
