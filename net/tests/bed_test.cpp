// Enumeration and pinned connections in namespaces joined by veth links.
#include "net/lib.hpp"

#include "tests/support/netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace wendaro {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket in a namespace: {descriptor, port}.
std::pair<int, unsigned short> listen_in(const test::NetNamespace& ns, bool v6) {
    // Both results start with placeholder values and are filled inside the lambda, which `ns.run`
    // executes before this function returns.
    int fd = -1;
    unsigned short port = 0;
    ns.run([&] {
        // Port 0 lets the kernel pick a free port, and the `getsockname` call below reads back
        // which one it chose.
        const tcp::endpoint any(v6 ? tcp::v6() : tcp::v4(), 0);
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // With IPV6_V6ONLY set, the IPv6 listener refuses IPv4-mapped peers, so each listener only
        // ever sees connections of its own family.
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ::bind(fd, any.data(), static_cast<socklen_t>(any.size()));
        ::listen(fd, 16);
        tcp::endpoint bound;
        // The endpoint's full capacity is passed as the in/out length. The `resize` below then
        // trims it to what the kernel wrote, so `port()` reads the right address structure.
        socklen_t len = static_cast<socklen_t>(bound.capacity());
        ::getsockname(fd, bound.data(), &len);
        bound.resize(len);
        port = bound.port();
    });
    return {fd, port};
}

// One connection attempt made inside a namespace; `io` must outlive the socket.
Result<tcp::socket, IoError> connect_in(const test::NetNamespace& ns, boost::asio::io_context& io,
                                        std::optional<BindTarget> binding, tcp::endpoint remote,
                                        std::chrono::milliseconds timeout) {
    // The result starts as an error. If the coroutine never gets to assign it, the caller sees
    // "not run" instead of an empty socket.
    Result<tcp::socket, IoError> out = IoError::own("not run");
    ns.run([&] {
        // An io_context that has run out of work stays stopped. Calling restart lets the same `io`
        // run again for the next attempt in a test.
        io.restart();
        // The coroutine is only queued here. It runs inside `io.run()` below, still within the
        // namespace lambda, so the socket is created in the client's namespace.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Capturing by reference is sound because `io.run()` returns only after this
                // coroutine has finished, while `binding`, `remote` and `timeout` are still alive.
                out = co_await connect_on_interface(io.get_executor(), binding, remote, timeout);
            },
            boost::asio::detached);
        io.run();
    });
    return out;
}

// Fixture: a client namespace joined to the bed's server by two veth links, "wda" and "wdb", which
// differ only in route metric.
class BedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the whole test, not just this step, where network namespaces cannot be made.
        WENDARO_SKIP_WITHOUT_NETNS();
        client_ = test::open_bed(bed_, "cli");
        ASSERT_TRUE(client_);
        // Link A has the lower metric: the system's default route goes through it.
        a_ = bed_->add_link(*client_, 1, "wda", 100);
        // B gets the higher metric (200 against A's 100). Unbound traffic therefore never picks B,
        // which makes a connection leaving through B proof of the pin.
        b_ = bed_->add_link(*client_, 2, "wdb", 200);
        ASSERT_TRUE(a_ && b_);
        // Tests read addresses and routes, so they wait until both links have settled before
        // starting.
        ASSERT_TRUE(client_->wait_until_settled({"wda", "wdb"}));
    }

    std::vector<NetInterface> interfaces() {
        Result<std::vector<NetInterface>, IoError> list = IoError::own("not run");
        client_->run([&] { list = list_interfaces(); });
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The failure is recorded and an empty list is returned instead.
        EXPECT_TRUE(list) << list.error().text;
        return list ? *list : std::vector<NetInterface>{};
    }

    // Looks the interface up by name in a fresh listing. If it is missing, the test is marked
    // failed and a default BindTarget is returned so the test body can still run.
    BindTarget target(const std::string& name) {
        for (const auto& i : interfaces())
            if (i.name == name) return bind_target_of(i);
        ADD_FAILURE() << "no interface " << name;
        return {};
    }

    std::pair<int, unsigned short> listen_on_server(bool v6) {
        auto listener = listen_in(bed_->server(), v6);
        // Wrapping the descriptor in a SocketFd closes every listener when the fixture is
        // destroyed, even if an assertion ends the test early.
        listeners_.emplace_back(listener.first);
        return listener;
    }

    // Where the server saw the next queued connection come from.
    static IpAddress accepted_from(int listener) {
        // Waits up to five seconds for a queued connection. On timeout a default IpAddress comes
        // back, and the caller's comparison with a real address then fails.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return {};
        tcp::endpoint peer;
        socklen_t len = static_cast<socklen_t>(peer.capacity());
        // Only the peer address is needed. The SocketFd closes the accepted connection when the
        // function returns.
        const SocketFd conn(::accept4(listener, peer.data(), &len, SOCK_CLOEXEC));
        peer.resize(len);
        return peer.address();
    }

    Result<tcp::socket, IoError> connect_from_client(std::optional<BindTarget> binding, tcp::endpoint remote,
                                                     std::chrono::milliseconds timeout) {
        return connect_in(*client_, io_, std::move(binding), remote, timeout);
    }

    // Members are destroyed in reverse order of declaration, so `io_`, declared first, is torn
    // down after everything else.
    boost::asio::io_context io_;  // outlives the sockets it gave
    std::optional<test::NetBed> bed_;
    test::NetNamespace* client_ = nullptr;
    std::optional<test::BedLink> a_, b_;
    std::vector<SocketFd> listeners_;
};

TEST_F(BedTest, ListsLinksWithAddressesGatewaysAndState) {
    const auto list = interfaces();
    // Expects exactly loopback, then A, then B, in that order. The cases below index the list by
    // those positions.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_EQ(list[0].medium, Medium::loopback);
    EXPECT_FALSE(is_usable_interface(list[0]));
    // Pairs each listed interface with the link that made it, by reference, so one loop checks
    // both veth links.
    const struct {
        const NetInterface& i;
        const test::BedLink& link;
    } cases[] = {{list[1], *a_}, {list[2], *b_}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.i.name, c.link.client_if);
        EXPECT_EQ(c.i.label, c.link.client_if);
        EXPECT_EQ(c.i.description, "veth");
        EXPECT_EQ(c.i.medium, Medium::ethernet);
        EXPECT_TRUE(c.i.up);
        EXPECT_TRUE(c.i.has_gateway);
        // Order matters: the IPv4 gateway is expected first, then the IPv6 one, each being the
        // server end of the same link.
        EXPECT_EQ(c.i.gateways, (std::vector<IpAddress>{c.link.server_v4, c.link.server_v6}));
        EXPECT_NE(std::find(c.i.addrs.begin(), c.i.addrs.end(), IpAddress(c.link.client_v4)), c.i.addrs.end());
        EXPECT_NE(std::find(c.i.addrs.begin(), c.i.addrs.end(), IpAddress(c.link.client_v6)), c.i.addrs.end());
        EXPECT_TRUE(is_usable_interface(c.i));
        const auto t = bind_target_of(c.i);
        EXPECT_EQ(t.ipv4, c.link.client_v4);
        EXPECT_EQ(t.ipv6, c.link.client_v6);
    }
    unsigned index = 0;
    // Interface indexes are per namespace, so the index has to be looked up inside the client's
    // namespace.
    client_->run([&] { index = ::if_nametoindex("wdb"); });
    EXPECT_EQ(list[2].index, index);

    // The link alias becomes the interface's label, which the listing after this change shows.
    ASSERT_TRUE(client_->ip({"link", "set", "dev", "wdb", "alias", "Phone tether"}));
    ASSERT_TRUE(client_->set_up("wdb", false));
    const auto after = interfaces();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].label, "Phone tether");
    EXPECT_FALSE(after[2].up);
    EXPECT_FALSE(after[2].has_gateway);  // the default route left with the link
    // With B down, `usable_interfaces` is expected to keep only A: loopback is never usable and B
    // now fails the up test.
    Result<std::vector<NetInterface>, IoError> usable = IoError::own("not run");
    std::string json;
    client_->run([&] {
        usable = usable_interfaces();
        json = interfaces_json(list_interfaces());
    });
    ASSERT_TRUE(usable);
    ASSERT_EQ(usable->size(), 1u);
    EXPECT_EQ((*usable)[0].name, "wda");
    // The JSON has no spaces, so exact substrings work: loopback must be left out, and A must
    // appear under "name".
    EXPECT_EQ(json.find("\"lo\""), std::string::npos);
    EXPECT_NE(json.find("\"name\":\"wda\""), std::string::npos);
}

TEST_F(BedTest, PinnedConnectionLeavesThroughItsOwnLink) {
    const auto [listener, port] = listen_on_server(false);
    const tcp::endpoint service(bed_->service_v4(), port);
    const struct {
        std::optional<BindTarget> binding;
        IpAddress from;
    } cases[] = {
        {target("wdb"), b_->client_v4},  // against the lower metric of A
        {target("wda"), a_->client_v4},
        {std::nullopt, a_->client_v4},  // unbound: the system's choice, the lowest metric
    };
    // Each attempt opens a new connection. `accepted_from` takes the next one from the listener's
    // queue, so the cases line up in order.
    for (const auto& c : cases) {
        auto conn = connect_from_client(c.binding, service, 5s);
        ASSERT_TRUE(conn) << conn.error().text;
        // The source address is checked at both ends: the client socket's local address and the
        // peer address the server saw.
        EXPECT_EQ(conn->local_endpoint().address(), c.from);
        EXPECT_EQ(accepted_from(listener), c.from);
    }
}

TEST_F(BedTest, PinnedIpv6ConnectionLeavesThroughItsOwnLink) {
    const auto [listener, port] = listen_on_server(true);
    auto conn = connect_from_client(target("wdb"), tcp::endpoint(bed_->service_v6(), port), 5s);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(accepted_from(listener), IpAddress(b_->client_v6));
}

TEST_F(BedTest, SourceAddressWithoutPinIsDroppedByTheServer) {
    // The check that makes the other tests meaningful: B's address sent out by the default
    // route (link A) never reaches the server.
    const auto [listener, port] = listen_on_server(false);
    // Starts as true so that, if the lambda does not run, the test fails instead of passing by
    // accident.
    bool connected = true;
    client_->run([&, port = port] {
        // A non-blocking socket makes `connect` return at once. `poll` then waits up to one second
        // for the socket to become writable.
        const SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const tcp::endpoint local(b_->client_v4, 0);
        ::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size()));
        const tcp::endpoint remote(bed_->service_v4(), port);
        ::connect(fd.get(), remote.data(), static_cast<socklen_t>(remote.size()));
        pollfd p{fd.get(), POLLOUT, 0};
        // A refusal would also make the socket writable, with an error. So this expects no answer
        // of any kind within the second, not just no success.
        connected = ::poll(&p, 1, 1000) == 1;
    });
    EXPECT_FALSE(connected);
}

TEST_F(BedTest, TimesOutAgainstDroppedPacketsAndReportsRefusal) {
    const auto started = std::chrono::steady_clock::now();
    // The black-hole address never answers. Only the 300 ms deadline in `connect_on_interface` can
    // end this attempt.
    auto late = connect_from_client(target("wdb"), tcp::endpoint(bed_->black_hole_v4(), 80), 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ETIMEDOUT);
    EXPECT_EQ(late.error().text, "connect timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);  // not the kernel's own SYN give-up of about two minutes

    // A port the test expects nothing to listen on, reached through B. The server's reset must
    // come back as ECONNREFUSED, not as a timeout.
    auto refused = connect_from_client(target("wdb"), tcp::endpoint(bed_->service_v4(), 9), 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);
}

TEST_F(BedTest, InterfaceWithoutTheRemotesFamilyFailsWithoutLeaking) {
    // Flushing B's global IPv6 addresses leaves it without a usable IPv6 address, so its bind
    // target has no `ipv6`.
    ASSERT_TRUE(client_->ip({"-6", "addr", "flush", "dev", "wdb", "scope", "global"}));
    const auto t = target("wdb");
    ASSERT_FALSE(t.ipv6);
    // Counts the entries in /proc/self/fd. The iterator's own descriptor is included in both
    // counts alike, so the comparison still holds.
    const auto count = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = count();
    auto r = connect_from_client(t, tcp::endpoint(bed_->service_v6(), 80), 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EADDRNOTAVAIL);
    EXPECT_EQ(r.error().text, "interface has no address of the remote's family");
    // An equal count shows that the family check fails before any socket is opened, or at least
    // leaves none open.
    EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace wendaro

namespace wendaro {
namespace {

TEST_F(BedTest, MultipathDefaultRouteGivesEachHopItsGateway) {
    // Removes B's own default route, so the IPv4 default left afterwards is only the two-hop route
    // that replaces it.
    ASSERT_TRUE(client_->ip({"route", "del", "default", "dev", "wdb"}));
    ASSERT_TRUE(client_->ip({"route", "replace", "default", "nexthop", "via", "10.77.1.1", "dev", "wda", "nexthop",
                             "via", "10.77.2.1", "dev", "wdb"}));
    // The IPv6 defaults are deleted as well. Each interface should then list only the IPv4 gateway
    // of its own hop in the multipath route.
    ASSERT_TRUE(client_->ip({"-6", "route", "del", "default", "dev", "wda"}));
    ASSERT_TRUE(client_->ip({"-6", "route", "del", "default", "dev", "wdb"}));
    const auto list = interfaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].gateways, (std::vector<IpAddress>{a_->server_v4}));
    EXPECT_EQ(list[2].gateways, (std::vector<IpAddress>{b_->server_v4}));
}

TEST_F(BedTest, ShapingAndCountersOfTheBed) {
    // Shapes traffic towards the client on B. The server-side queueing discipline list must then
    // show a tbf entry.
    ASSERT_TRUE(bed_->shape_to_client(*b_, 8'000'000));
    const auto shown = bed_->server().tc_result({"qdisc", "show", "dev", b_->server_if});
    EXPECT_NE(shown.output.find("tbf"), std::string::npos) << shown.output;

    const auto [listener, port] = listen_on_server(false);
    // Counters are read before and after one connection through B. The deltas show that its
    // packets really crossed wdb.
    const auto before = client_->counters("wdb");
    auto conn = connect_from_client(target("wdb"), tcp::endpoint(bed_->service_v4(), port), 5s);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(accepted_from(listener), IpAddress(b_->client_v4));
    const auto after = client_->counters("wdb");
    EXPECT_GE(after.tx_packets, before.tx_packets + 2);  // at least the SYN and the ACK
    EXPECT_GE(after.rx_packets, before.rx_packets + 1);
}

// No fixture here: this builds its own bed with two links from one client to a single shared
// router.
TEST(SharedUplinkBed, LinksOnOneRouterShareTheGatewayAndStayPinned) {
    WENDARO_SKIP_WITHOUT_NETNS();
    test::NetBed bed;
    ASSERT_TRUE(bed.ok());
    auto& client = bed.add_client("shr");
    const auto links = bed.add_shared_links(client, 5, {{"wdw", 100}, {"wdf", 200}});
    ASSERT_EQ(links.size(), 2u);
    ASSERT_TRUE(client.wait_until_settled({"wdw", "wdf"}));
    Result<std::vector<NetInterface>, IoError> list = IoError::own("not run");
    client.run([&] { list = usable_interfaces(); });
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Both links sit on one router, so their first gateways are equal. The expectation pins that
    // shared gateway to the second link's server-side IPv4 address.
    EXPECT_EQ((*list)[0].gateways.front(), (*list)[1].gateways.front());
    EXPECT_EQ((*list)[1].gateways.front(), IpAddress(links[1].server_v4));

    const auto [listener, port] = listen_in(bed.server(), false);
    // Takes ownership of the listener so it is closed when the test ends.
    const SocketFd owner(listener);
    boost::asio::io_context io;
    // Pinning to the second usable interface must still pick that link's source address, even
    // though both links share the gateway.
    auto conn = connect_in(client, io, bind_target_of((*list)[1]), tcp::endpoint(test::NetBed::service_v4(), port), 5s);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(conn->local_endpoint().address(), IpAddress(links[1].client_v4));
}

}  // namespace
}  // namespace wendaro
