// Costs of the network layer: one enumeration (the watcher pays it every 5 s, and every
// connection opening on the system route whose cache is stale), one pinned connection on a
// veth link, and one rebuild of the routes. Run inside a namespace of the test bed, so the
// figures do not depend on the machine's own interfaces; needs root.
#include "engine/routes.hpp"
#include "net/lib.hpp"
#include "tests/support/netns.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

namespace wendaro {
namespace {

using boost::asio::ip::tcp;

// Main fills this in before any benchmark runs: the namespace test bed, its client namespace, two
// links into it, a listening socket in the server namespace with its port, and an acceptor thread
// that loops until stop is set.
struct Bed {
    test::NetBed bed;
    test::NetNamespace* client = nullptr;
    // These stay empty if add_link fails, and main then returns 1.
    std::optional<test::BedLink> a, b;
    int listener = -1;
    unsigned short port = 0;
    std::atomic<bool> stop{false};
    std::jthread acceptor;
};

// Points at main's Bed, so BM_PinnedConnect's bed->port needs main's setup and no other entry
// point.
Bed* bed = nullptr;

void BM_ListInterfaces(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(list_interfaces());
}
BENCHMARK(BM_ListInterfaces)->UseRealTime();

void BM_WatcherRound(benchmark::State& state) {
    // The snapshot is taken once, so each round is one fresh enumeration plus a comparison, made
    // only when both enumerations succeeded.
    const auto published = usable_interfaces();
    for (auto _ : state) {
        auto now = usable_interfaces();
        benchmark::DoNotOptimize(now && published && *now == *published);
    }
}
BENCHMARK(BM_WatcherRound)->UseRealTime();

void BM_PinnedConnect(benchmark::State& state) {
    auto list = usable_interfaces();
    std::optional<BindTarget> target;
    // An enumeration failure gives an empty list, which leads to the skip below; if several
    // entries are named wdb, the last one wins.
    for (const auto& i : list ? *list : InterfaceList{})
        if (i.name == "wdb") target = bind_target_of(i);
    if (!target) {
        state.SkipWithError("no link wdb");
        return;
    }
    boost::asio::io_context io;
    const tcp::endpoint remote(test::NetBed::service_v4(), bed->port);
    // Each iteration spawns one connection and runs the context until it ends; restart is needed
    // because run leaves the context stopped once it has no work.
    for (auto _ : state) {
        bool ok = false;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Connects to the server namespace's service address on the acceptor's port, with
                // a 5 s limit; the acceptor closes each accepted socket at once.
                auto s = co_await connect_on_interface(io.get_executor(), target, remote, std::chrono::seconds(5));
                ok = static_cast<bool>(s);
            },
            boost::asio::detached);
        io.restart();
        io.run();
        // A single failed connection ends the whole benchmark with an error.
        if (!ok) {
            state.SkipWithError("connect failed");
            return;
        }
    }
}
BENCHMARK(BM_PinnedConnect)->UseRealTime();

void BM_BuildRoutesAuto(benchmark::State& state) {
    NetworkLimiters registry;
    auto list = usable_interfaces();
    // Interfaces are enumerated once outside the loop, so only the rebuild is timed; Networks{}
    // gives its default settings.
    const InterfaceList interfaces = list ? *list : InterfaceList{};
    for (auto _ : state) benchmark::DoNotOptimize(build_routes(registry, interfaces, Networks{}));
}
BENCHMARK(BM_BuildRoutesAuto);

}  // namespace
}  // namespace wendaro

int main(int argc, char** argv) {
    using namespace wendaro;
    benchmark::Initialize(&argc, argv);
    // Exits 0, not 1, so that a machine without namespaces does not count as a failure.
    if (auto why = test::netns_unavailable()) {
        std::cerr << "net_bench: network namespaces are not available here: " << *why << '\n';
        return 0;
    }
    Bed b;
    bed = &b;
    b.client = &b.bed.add_client("bench");
    b.a = b.bed.add_link(*b.client, 1, "wda", 100);
    b.b = b.bed.add_link(*b.client, 2, "wdb", 200);
    // Any missing link, or links that never settle, end the run with status 1 before any
    // benchmark.
    if (!b.a || !b.b || !b.client->wait_until_settled({"wda", "wdb"})) return 1;
    // The socket is made inside the server namespace; binding port 0 lets the kernel choose, and
    // getsockname reads the chosen port back.
    b.bed.server().run([&] {
        b.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const tcp::endpoint any(tcp::v4(), 0);
        ::bind(b.listener, any.data(), static_cast<socklen_t>(any.size()));
        ::listen(b.listener, 512);
        tcp::endpoint bound;
        socklen_t len = static_cast<socklen_t>(bound.capacity());
        ::getsockname(b.listener, bound.data(), &len);
        b.port = bound.port();
    });
    b.acceptor = std::jthread([&b] {
        // stop is only checked between accepts, so shutting the listener down later is what wakes
        // a blocked accept4.
        while (!b.stop) {
            const int c = ::accept4(b.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
        }
    });
    // The benchmarks run on this thread: move it into the client namespace for them.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = ::open(("/run/netns/" + b.client->name()).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, so the acceptor stays where it is; home is kept to move
    // this thread back afterwards.
    if (home < 0 || inside < 0 || ::setns(inside, CLONE_NEWNET) != 0) return 1;
    benchmark::RunSpecifiedBenchmarks();
    ::setns(home, CLONE_NEWNET);
    ::close(inside);
    ::close(home);
    // Set stop before the shutdown, so the woken acceptor leaves its loop and join returns.
    b.stop = true;
    ::shutdown(b.listener, SHUT_RDWR);
    b.acceptor.join();
    ::close(b.listener);
    benchmark::Shutdown();
    return 0;
}
