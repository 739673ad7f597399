// The bridge's listener and connections over real sockets: ports, peers, deadlines, the
// automatic replies, keep-alive and the shares of open connections.
#include "bridge/tests/bridge_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/no_free_descriptors.hpp"
#include "tests/support/other_user.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendaro::test {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 held by the test; port 0 takes any free port.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool held() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::string ping_request(std::uint16_t port, std::string_view extra = {}) {
    return "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + std::string(extra) + "\r\n";
}

OfferHandler refuse_all() {
    return std::make_shared<const OfferFn>([](Offer) -> Result<std::uint64_t> { return Error{"no"}; });
}

// Three ports to compete for: the real ones when this test can hold all three, else three
// free ones.
std::vector<std::uint16_t> contested_ports() {
    {
        HeldPort a(BRIDGE_PORTS[0]), b(BRIDGE_PORTS[1]), c(BRIDGE_PORTS[2]);
        if (a.held() && b.held() && c.held()) return {BRIDGE_PORTS.begin(), BRIDGE_PORTS.end()};
    }
    HeldPort a, b, c;
    return {a.port(), b.port(), c.port()};
}

TEST(BridgeListener, TakesTheFirstFreePortAndNoneWhenAllAreTaken) {
    Runtime runtime;
    const auto ports = contested_ports();
    HeldPort first(ports[0]);
    ASSERT_TRUE(first.held());

    auto second = start_bridge(runtime.executor(), TEST_TOKEN, refuse_all(), ports);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->port, ports[1]);
    auto third = start_bridge(runtime.executor(), TEST_TOKEN, refuse_all(), ports);
    ASSERT_TRUE(third) << third.error().text;
    EXPECT_EQ(third->port, ports[2]);

    auto none = start_bridge(runtime.executor(), TEST_TOKEN, refuse_all(), ports);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, EADDRINUSE);

    // The Host header must name the port actually bound.
    RawHttpClient client(ports[2]);
    ASSERT_TRUE(client.send(ping_request(ports[2]) + ping_request(ports[1])));
    EXPECT_EQ(client.read_response().value().status, 200);
    EXPECT_EQ(client.read_response().value().status, 403);

    auto empty = start_bridge(runtime.executor(), TEST_TOKEN, refuse_all(), {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "no port given");
}

TEST(BridgeListener, ServesAllOfLoopbackButNotIpv6) {
    RunningBridge bridge;
    RawHttpClient from2(bridge.port(), "127.0.0.2");
    ASSERT_TRUE(from2.connected());
    ASSERT_TRUE(from2.send(ping_request(bridge.port())));
    EXPECT_EQ(from2.read_response().value().status, 200);

    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(bridge.port());
    a.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);

    EXPECT_TRUE(is_loopback_peer(boost::asio::ip::make_address("127.255.0.9")));
    EXPECT_TRUE(is_loopback_peer(boost::asio::ip::make_address("::1")));
    EXPECT_FALSE(is_loopback_peer(boost::asio::ip::make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(is_loopback_peer(boost::asio::ip::make_address("128.0.0.1")));
    EXPECT_FALSE(is_loopback_peer(boost::asio::ip::make_address("10.0.0.1")));
}

TEST(BridgeListener, QuietPeersAreClosedFiveSecondsAfterTheWaitForAHeadBegins) {
    RunningBridge bridge;
    ManualClock& clock = bridge.deadlines();
    // Silent from the start.
    RawHttpClient silent(bridge.port());
    // A head that is still incomplete at the deadline, though bytes keep coming.
    RawHttpClient slow(bridge.port());
    ASSERT_TRUE(slow.send("GET /v1/ping HTTP/1.1\r\n"));
    // Answered once, then silent: its next wait begins with the reply.
    RawHttpClient idle(bridge.port());
    ASSERT_TRUE(idle.send(ping_request(bridge.port())));
    ASSERT_TRUE(idle.read_response());
    ASSERT_TRUE(bridge.wait_for_head_waits(3));

    clock.advance(3s);
    ASSERT_TRUE(slow.send("Host: " + bridge.host() + "\r\n"));
    clock.advance(1999ms);
    for (auto* c : {&silent, &slow, &idle}) EXPECT_FALSE(c->read_until_closed(50ms).second) << "closed before 5 s";

    clock.advance(1ms);
    for (auto* c : {&silent, &slow, &idle}) {
        auto [got, closed] = c->read_until_closed(10s);
        EXPECT_EQ(got, "");
        EXPECT_TRUE(closed);
    }
}

// Whatever a request head's authorisation, its body must come within BODY_DEADLINE of the
// handler's first read, however the bytes trickle: then 413 and the connection is closed.
TEST(BridgeListener, ABodyThatDoesNotArriveInTimeIsRefusedAndTheConnectionClosed) {
    RunningBridge bridge;
    ManualClock& clock = bridge.deadlines();
    auto head = [&](const std::string& authorization) {
        return "POST /v1/offer HTTP/1.1\r\nHost: " + bridge.host() + "\r\nAuthorization: " + authorization +
               "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    };
    struct Case {
        std::string what;
        std::string head;
        bool trickles;  // one more byte every second
    };
    const std::vector<Case> cases = {
        {"signed, body held", head("Wendaro-HMAC 00"), false},
        {"signed, body trickling", head("Wendaro-HMAC not-hex"), true},
        {"paired, body held", head("Bearer " + TEST_TOKEN), false},
    };
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) clients.push_back(std::make_unique<RawHttpClient>(bridge.port()));
    ASSERT_TRUE(bridge.wait_for_head_waits(cases.size()));
    // A second later the heads come: the bodies' deadlines, a second after the heads', are
    // the only ones left once every head is read.
    clock.advance(1s);
    for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(clients[i]->send(cases[i].head)) << cases[i].what;
    const Instant body_deadline = clock.now() + BODY_DEADLINE;
    // A connection waits for one deadline at a time, so every connection reads its body once the
    // clock holds nothing but body deadlines, one for each, seen in one look. Two looks could
    // count a head wait in the first, find it gone in the second and move the clock before that
    // connection has started timing its body.
    const std::vector<Instant> every_body_waits(cases.size(), body_deadline);
    for (int i = 0; i < 10'000 && clock.deadlines() != every_body_waits; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.next_deadline(), body_deadline) << "the bodies are read with no deadline";
    ASSERT_EQ(clock.deadlines(), every_body_waits) << "a body is not being read";
    for (int second = 1; second < 5; ++second) {
        clock.advance(1s);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].trickles) {
                ASSERT_TRUE(clients[i]->send(" ")) << cases[i].what;
            }
        }
    }
    clock.advance(999ms);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_FALSE(clients[i]->read_until_closed(50ms).second) << cases[i].what << ": closed before 5 s";

    clock.advance(1ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = clients[i]->read_response();
        ASSERT_TRUE(r) << cases[i].what;
        EXPECT_EQ(r->status, 413) << cases[i].what;
        EXPECT_EQ(r->body, R"({"error":"request too large"})") << cases[i].what;
        EXPECT_TRUE(clients[i]->read_until_closed(5s).second) << cases[i].what;
    }
    EXPECT_TRUE(bridge.offers().offers().empty());
}

// A peer that sends requests and never reads the replies cannot hold its connection: a reply
// not written within REPLY_DEADLINE ends it.
TEST(BridgeListener, AReplyThatIsNotTakenInTimeEndsTheConnection) {
    RunningBridge bridge;
    ManualClock& clock = bridge.deadlines();
    RawHttpClient client(bridge.port());
    ASSERT_TRUE(client.connected());
    // Pings until neither side's buffers take more: the bridge then waits to write a reply.
    const std::string ping = ping_request(bridge.port());
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += ping;
    std::size_t sent = 0;
    for (int i = 0; i < 2000; ++i) {
        ssize_t n = ::send(client.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{client.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;  // full for 200 ms: the bridge has stopped reading
    }
    ASSERT_GT(sent, 0u);

    // The deadline runs from the start of the write that waits; the wall clock lets the bridge
    // get there (answering what it has read first, up to a minute in a slow build), the manual one
    // then passes it. Each round tops the connection up first: a bridge that closes with
    // requests unread resets the connection, which the client sees at once, while a close after
    // reading everything leaves a FIN queued behind replies the client never takes.
    pollfd p{client.fd(), 0, 0};
    int closed = 0;
    for (int round = 0; round < 600 && closed == 0; ++round) {
        ssize_t n = ::send(client.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // reset already
        clock.advance(REPLY_DEADLINE);
        closed = ::poll(&p, 1, 100);
    }
    if (closed == 0 && ::poll(&p, 1, 0) == 1) closed = 1;
    EXPECT_EQ(closed, 1) << "the connection stays open with its reply unwritten";
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
}

TEST(BridgeListener, AutomaticRepliesForBadHeadsThenClose) {
    RunningBridge bridge;
    std::string fields_100, fields_101;
    for (int i = 0; i < 99; ++i) fields_100 += "X-F" + std::to_string(i) + ": v\r\n";
    fields_101 = fields_100 + "X-Last: v\r\n";
    const std::string target_prefix = "/v1/ping?pad=";
    auto target_of = [&](std::size_t n) { return target_prefix + std::string(n - target_prefix.size(), 'a'); };
    const std::string host = "Host: " + bridge.host() + "\r\n";
    struct Case {
        std::string what;
        std::string raw;
        unsigned status;  // 0: closed without a reply
        bool closes;
    };
    const std::vector<Case> cases = {
        {"100 fields", "GET /v1/ping HTTP/1.1\r\n" + host + fields_100 + "\r\n", 200, false},
        {"101 fields", "GET /v1/ping HTTP/1.1\r\n" + host + fields_101 + "\r\n", 431, true},
        {"head over 417792 bytes",
         "GET /v1/ping HTTP/1.1\r\n" + host + "X-Big: " + std::string(420'000, 'b') + "\r\n\r\n", 431, true},
        {"target of 65534 bytes", "GET " + target_of(65'534) + " HTTP/1.1\r\n" + host + "\r\n", 200, false},
        {"target of 65535 bytes", "GET " + target_of(65'535) + " HTTP/1.1\r\n" + host + "\r\n", 414, true},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, true},
        {"field without colon", "GET /v1/ping HTTP/1.1\r\n" + host + "Broken field\r\n\r\n", 400, true},
        {"HTTP/1.2", "GET /v1/ping HTTP/1.2\r\n" + host + "\r\n", 400, true},
        {"length and chunked",
         "POST /v1/offer HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         true},
        {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), 0, true},
    };
    for (const auto& c : cases) {
        RawHttpClient client(bridge.port());
        ASSERT_TRUE(client.send(c.raw)) << c.what;
        if (c.status == 0) {
            auto [got, closed] = client.read_until_closed(3s);
            EXPECT_EQ(got, "") << c.what;
            EXPECT_TRUE(closed) << c.what;
            continue;
        }
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_TRUE(r->header("date").has_value()) << c.what;
        if (c.closes) {
            EXPECT_EQ(r->body, "") << c.what;
            auto [got, closed] = client.read_until_closed(3s);
            EXPECT_EQ(got, "") << c.what;
            EXPECT_TRUE(closed) << c.what;
        } else {
            ASSERT_TRUE(client.send(ping_request(bridge.port()))) << c.what;
            EXPECT_EQ(client.read_response().value().status, 200) << c.what << ": kept alive";
        }
    }
}

TEST(BridgeListener, PipelinedRequestsAreAnsweredOneAfterAnotherInOrder) {
    RunningBridge bridge;
    RawHttpClient client(bridge.port());
    const std::string body = R"({"url":"http://a.test/"})";
    const std::string offer = make_request(
        "POST", "/v1/offer",
        {{"Host", bridge.host()}, {"Authorization", "Bearer " + TEST_TOKEN}, {"Content-Type", "application/json"}},
        body);
    bridge.offers().answer({boost::system::in_place_value, std::uint64_t{1}});
    bridge.offers().answer({boost::system::in_place_value, std::uint64_t{2}});
    const std::string nonce_a(16, 'a'), nonce_b(16, 'b');
    ASSERT_TRUE(client.send("GET /v1/ping?nonce=" + nonce_a + " HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n" +
                            offer + offer + "GET /v1/ping?nonce=" + nonce_b + " HTTP/1.1\r\nHost: " + bridge.host() +
                            "\r\n\r\n"));
    auto r1 = client.read_response();
    auto r2 = client.read_response();
    auto r3 = client.read_response();
    auto r4 = client.read_response();
    ASSERT_TRUE(r1 && r2 && r3 && r4);
    EXPECT_NE(r1->body.find(sign_nonce(TEST_TOKEN, nonce_a)), std::string::npos);
    EXPECT_EQ(r2->body, R"({"id":1})");
    EXPECT_EQ(r3->body, R"({"id":2})");
    EXPECT_NE(r4->body.find(sign_nonce(TEST_TOKEN, nonce_b)), std::string::npos);
    for (const auto* r : {&*r1, &*r2, &*r3, &*r4}) EXPECT_FALSE(r->header("connection").has_value());
}

TEST(BridgeListener, HttpOnePointZeroClosesUnlessKeptAlive) {
    RunningBridge bridge;
    {
        RawHttpClient client(bridge.port());
        ASSERT_TRUE(client.send("GET /v1/ping HTTP/1.0\r\nHost: " + bridge.host() + "\r\n\r\n"));
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.read_until_closed(3s).second);
    }
    {
        RawHttpClient client(bridge.port());
        const std::string req =
            "GET /v1/ping HTTP/1.0\r\nHost: " + bridge.host() + "\r\nConnection: keep-alive\r\n\r\n";
        ASSERT_TRUE(client.send(req + req));
        EXPECT_EQ(client.read_response().value().header("connection"), "keep-alive");
        EXPECT_EQ(client.read_response().value().status, 200);
    }
    {
        RawHttpClient client(bridge.port());
        ASSERT_TRUE(
            client.send("HEAD /v1/ping HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n" + ping_request(bridge.port())));
        auto head = client.read_response(5s, true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 404);
        EXPECT_EQ(head->header("content-length"), "28");
        // What follows is the next reply, not the HEAD reply's body.
        EXPECT_EQ(client.read_response().value().status, 200);
    }
}

TEST(BridgeListener, ManyConnectionsAtOnceAreAllServed) {
    RunningBridge bridge;
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<RawHttpClient>(bridge.port()));
    for (auto& c : clients) ASSERT_TRUE(c->send(ping_request(bridge.port())));
    int served = 0;
    for (auto& c : clients) served += c->read_response().has_value();
    EXPECT_EQ(served, 200);
}

using Connect = std::function<std::unique_ptr<RawHttpClient>()>;

// `holders` connections of one share, silent, fill it: the next connection of that share
// (`over`) is closed at once and unanswered, long before any deadline, while one of the other
// share (`other`) is served; once a holder leaves, a new one of the full share (`again`) is
// served.
void expect_share_is_capped(RunningBridge& bridge, std::vector<std::unique_ptr<RawHttpClient>> holders,
                            const Connect& over, const Connect& other, const Connect& again) {
    for (auto& h : holders) ASSERT_TRUE(h->connected());
    ASSERT_TRUE(bridge.wait_for_head_waits(holders.size()));

    const std::string ping = ping_request(bridge.port());
    auto refused = over();
    ASSERT_TRUE(refused->connected());
    refused->send(ping);  // may already meet the close
    auto [got, closed] = refused->read_until_closed(3s);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed) << "a connection over the share was served";

    auto served = other();
    ASSERT_TRUE(served->send(ping));
    auto reply = served->read_response();
    ASSERT_TRUE(reply) << "the other share was refused too";
    EXPECT_EQ(reply->status, 200);

    // The place comes back once the bridge has seen the holder go and ended its task.
    holders.pop_back();
    std::optional<RawResponse> taken;
    for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
        std::this_thread::sleep_for(20ms);
        auto later = again();
        if (later->send(ping)) taken = later->read_response(1s);
    }
    ASSERT_TRUE(taken) << "a place given back was not taken again";
    EXPECT_EQ(taken->status, 200);
}

Connect own_connection(std::uint16_t port) {
    return [port] { return std::make_unique<RawHttpClient>(port); };
}

// Connects the sockets of another account one by one, each at its call; a socket left over is
// closed with the last copy.
Connect connections_of(const OtherUser& user, std::uint16_t port, std::size_t n) {
    auto fds = std::make_shared<std::vector<int>>(user.make_sockets(n));
    std::shared_ptr<void> closer(nullptr, [fds](void*) {
        for (int fd : *fds) ::close(fd);
    });
    return [fds, closer, port] {
        if (fds->empty()) return std::make_unique<RawHttpClient>(-1, port);
        const int fd = fds->back();
        fds->pop_back();
        return std::make_unique<RawHttpClient>(fd, port);
    };
}

std::vector<std::unique_ptr<RawHttpClient>> connect_all(const Connect& connect, std::size_t n) {
    std::vector<std::unique_ptr<RawHttpClient>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(connect());
    return out;
}

TEST(BridgeListener, ConnectionsOfOtherAccountsShareABoundedNumberOfPlaces) {
    OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    RunningBridge bridge;
    const Connect theirs = connections_of(other, bridge.port(), OTHER_ACCOUNTS_CONNECTIONS + 101);
    expect_share_is_capped(bridge, connect_all(theirs, OTHER_ACCOUNTS_CONNECTIONS), theirs,
                           own_connection(bridge.port()), theirs);
}

TEST(BridgeListener, ConnectionsOfTheProgramsOwnAccountHaveAShareOfTheirOwn) {
    OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    RunningBridge bridge;
    const Connect mine = own_connection(bridge.port());
    expect_share_is_capped(bridge, connect_all(mine, OWN_ACCOUNT_CONNECTIONS), mine,
                           connections_of(other, bridge.port(), 1), mine);
}

// A failed accept (here: no descriptor left in the process) must not turn the accept loop
// into a busy loop.
TEST(BridgeListener, AcceptFailureDoesNotSpin) {
    RunningBridge bridge;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    test::NoFreeDescriptors full;
    ASSERT_TRUE(full.ok());

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridge.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(1s);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;

    full.release();
    EXPECT_LT(cpu, 0.2) << "seconds of CPU time in one second of failing accepts";

    // Once descriptors are free again the waiting connection is served.
    const std::string req = ping_request(bridge.port());
    ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[16] = {};
    EXPECT_EQ(::recv(client, buf, 12, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(client);
}

TEST(BridgeListener, PeerOutsideLoopbackIsClosedUnanswered) {
    WENDARO_SKIP_WITHOUT_NETNS();
    NetBed bed;
    ASSERT_TRUE(bed.ok());
    auto& client = bed.add_client("peer");
    auto link = bed.add_link(client, 1, "c1", std::nullopt);
    ASSERT_TRUE(link);

    // The bridge binds loopback only, which no other namespace reaches; to meet a foreign
    // peer the accept loop is given a listener on the server end of the link.
    Runtime runtime;
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    bed.server().run([&] { listener.emplace(runtime.io(), boost::asio::ip::tcp::endpoint(link->server_v4, 0)); });
    const auto port = listener->local_endpoint().port();
    ScriptedOffers offers;
    BridgeContext context{std::make_shared<const std::string>(TEST_TOKEN), offers.handler(), port, nullptr, nullptr};
    boost::asio::co_spawn(runtime.io(), accept_loop(std::move(*listener), context), boost::asio::detached);

    std::pair<std::string, bool> outcome{"never connected", false};
    client.run([&] {
        // The link may need a moment to come up.
        for (int attempt = 0; attempt < 50; ++attempt) {
            RawHttpClient c(link->server_v4.to_string(), port, link->client_v4.to_string());
            if (!c.connected()) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            c.send("GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
            outcome = c.read_until_closed(5s);
            return;
        }
    });
    EXPECT_EQ(outcome.first, "");
    EXPECT_TRUE(outcome.second);
    EXPECT_TRUE(offers.offers().empty());
}

}  // namespace
}  // namespace wendaro::test
