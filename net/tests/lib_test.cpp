/*
 * Unit tests for the interface and connection helpers that need no network namespaces: address and
 * interface usability, bind-target choice, medium and link-state classification, reading a fake
 * sysfs tree, building a NetInterface from raw link, address and gateway records, global-IPv6
 * detection and its cache, the JSON listing, address-family interleaving, and opening and
 * connecting sockets over loopback. The helpers `iface`, `link`, `make_sys`, `open_descriptors`
 * and `connect_now` build fixtures, so each table-driven test varies only what it checks.
 */
#include "net/lib.hpp"

#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <filesystem>

namespace wendaro {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Administratively up and with carrier. Both flags together are the default given to `link()`
// below.
constexpr std::uint32_t up_flags = unsigned(IFF_UP) | unsigned(IFF_LOWER_UP);

IpAddress ip(const char* text) { return make_address(text); }

// The name, label and index are fixed ("eth0", index 3), so callers vary only addresses, up state
// and medium. Addresses keep the given order.
NetInterface iface(std::vector<const char*> addrs, bool up = true, Medium medium = Medium::ethernet) {
    NetInterface i;
    i.name = "eth0";
    i.label = "eth0";
    i.index = 3;
    i.up = up;
    i.medium = medium;
    for (auto a : addrs) i.addrs.push_back(ip(a));
    return i;
}

// Loopback (127/8, ::1) and link-local (169.254/16, fe80 through febf) are rejected. The
// neighbours 169.253 and 169.255, site-local fec0, unique-local fd00 and the unspecified addresses
// all count as usable.
TEST(UsableAddress, FollowsTheOneRule) {
    const struct {
        const char* addr;
        bool usable;
    } cases[] = {
        {"10.0.0.5", true},    {"127.0.0.1", false},  {"127.255.1.2", false}, {"169.254.10.20", false},
        {"169.253.1.1", true}, {"169.255.1.1", true}, {"0.0.0.0", true},      {"::1", false},
        {"fe80::1", false},    {"febf::1", false},    {"fec0::1", true},      {"2001:db8::7", true},
        {"fd00::5", true},     {"::", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_usable_address(ip(c.addr)), c.usable) << c.addr;
}

// Link-local addresses alone are not enough. One usable address among them makes the interface
// usable, but only when it is up and not loopback, and an empty address list never is.
TEST(UsableInterface, NeedsUpNonLoopbackAndAUsableAddress) {
    EXPECT_FALSE(is_usable_interface(iface({"169.254.10.20", "fe80::1"})));
    EXPECT_TRUE(is_usable_interface(iface({"169.254.10.20", "fe80::1", "10.0.0.5"})));
    EXPECT_FALSE(is_usable_interface(iface({"10.0.0.5"}, false)));
    EXPECT_FALSE(is_usable_interface(iface({"10.0.0.5"}, true, Medium::loopback)));
    EXPECT_FALSE(is_usable_interface(iface({})));
}

TEST(BindTargetOf, TakesTheFirstUsableAddressOfEachFamily) {
    const struct {
        std::vector<const char*> addrs;
        std::optional<const char*> v4, v6;
    } cases[] = {
        {{"fe80::5", "192.168.1.7", "2001:db8::7", "10.1.1.1"}, "192.168.1.7", "2001:db8::7"},
        {{"169.254.1.1", "127.0.0.1"}, std::nullopt, std::nullopt},
        {{"fe80::1", "fd00::5", "2001:db8::5"}, std::nullopt, "fd00::5"},
        {{"169.254.1.1", "10.0.0.1"}, "10.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto t = bind_target_of(iface(c.addrs));
        EXPECT_EQ(t.name, "eth0");
        EXPECT_EQ(t.index, 3u);
        EXPECT_EQ(t.ipv4.has_value(), c.v4.has_value());
        // The value comparison is guarded so that a mismatch in `has_value` is reported above
        // without dereferencing an empty optional.
        if (c.v4 && t.ipv4) {
            EXPECT_EQ(t.ipv4->to_string(), *c.v4);
        }
        EXPECT_EQ(t.ipv6.has_value(), c.v6.has_value());
        if (c.v6 && t.ipv6) {
            EXPECT_EQ(t.ipv6->to_string(), *c.v6);
        }
    }
}

// Defaults: index 7, name "wdx0", empty alias, up with carrier, operational state up. Tests
// override only the type, kind, flags or state they exercise.
RawLink link(std::uint16_t type, std::string kind = {}, std::uint32_t flags = up_flags,
             std::uint8_t oper = IF_OPER_UP) {
    return RawLink{7, "wdx0", "", std::move(kind), type, flags, oper};
}

// From the table: a "tun" kind makes a tunnel even on an Ethernet type, while "veth" stays
// Ethernet. Sysfs wireless gives wifi, a "wwan" devtype or the raw-IP type gives cellular, and
// unknown types fall to other.
TEST(Medium, MapsLinkTypeKindAndSysfs) {
    SysInfo none;
    SysInfo wireless;
    wireless.present = true;
    wireless.wireless = true;
    SysInfo wwan;
    wwan.present = true;
    wwan.devtype = "wwan";
    const struct {
        RawLink link;
        SysInfo sys;
        Medium medium;
    } cases[] = {
        {link(ARPHRD_ETHER), none, Medium::ethernet},
        {link(ARPHRD_ETHER, "veth"), none, Medium::ethernet},
        {link(ARPHRD_ETHER), wireless, Medium::wifi},
        {link(ARPHRD_ETHER), wwan, Medium::cellular},
        {link(ARPHRD_RAWIP), none, Medium::cellular},
        {link(ARPHRD_NONE, "wireguard"), none, Medium::tunnel},
        {link(ARPHRD_NONE, "tun"), none, Medium::tunnel},
        {link(ARPHRD_ETHER, "tun"), none, Medium::tunnel},  // a tap device
        {link(ARPHRD_PPP), none, Medium::tunnel},
        {link(ARPHRD_SIT, "sit"), none, Medium::tunnel},
        {link(ARPHRD_IPGRE, "gre"), none, Medium::tunnel},
        {link(ARPHRD_LOOPBACK, {}, (unsigned(IFF_UP) | unsigned(IFF_LOOPBACK))), none, Medium::loopback},
        {link(ARPHRD_INFINIBAND), none, Medium::other},
    };
    // The link type and kind are streamed with a failure, since the cases themselves are not
    // named.
    for (const auto& c : cases) EXPECT_EQ(medium_of(c.link, c.sys), c.medium) << c.link.type << " " << c.link.kind;
    EXPECT_EQ(medium_text(Medium::wifi), "Wifi");
    EXPECT_EQ(medium_key(Medium::wifi), "wifi");
}

// The operational state decides when it is known. For IF_OPER_UNKNOWN, as on tun, the carrier flag
// IFF_LOWER_UP decides instead.
TEST(LinkUp, OperStateOrCarrierWhenUnknown) {
    EXPECT_TRUE(link_is_up(link(ARPHRD_ETHER)));
    EXPECT_FALSE(link_is_up(link(ARPHRD_ETHER, {}, IFF_UP, IF_OPER_DOWN)));
    EXPECT_FALSE(link_is_up(link(ARPHRD_ETHER, {}, IFF_UP, IF_OPER_LOWERLAYERDOWN)));
    EXPECT_TRUE(link_is_up(link(ARPHRD_NONE, "tun", up_flags, IF_OPER_UNKNOWN)));
    EXPECT_FALSE(link_is_up(link(ARPHRD_NONE, "tun", IFF_UP, IF_OPER_UNKNOWN)));
}

// Lays out one link's fake sysfs directory under `root`: an ifindex file, a speed file only when
// `speed` is not empty, a uevent file, and a wireless subdirectory when asked.
void make_sys(const std::filesystem::path& root, const std::string& name, const std::string& ifindex,
              const std::string& speed, const std::string& uevent, bool wireless) {
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    test::write_file(dir / "ifindex", ifindex + "\n");
    if (!speed.empty()) test::write_file(dir / "speed", speed + "\n");
    test::write_file(dir / "uevent", uevent);
    if (wireless) std::filesystem::create_directories(dir / "wireless");
}

TEST(SysInfo, ReadsSpeedWirelessDevtypeAndDriverOfTheSameLink) {
    test::TempDir tmp;
    const auto root = tmp.path();
    make_sys(root, "eth0", "2", "1000", "DEVTYPE=\nINTERFACE=eth0\nIFINDEX=2\n", false);
    std::filesystem::create_directories(root / "drivers" / "e1000e");
    std::filesystem::create_directories(root / "eth0" / "device");
    // The driver name is expected to come from the last part of the device/driver symlink's
    // target.
    std::filesystem::create_symlink(root / "drivers" / "e1000e", root / "eth0" / "device" / "driver");
    // A speed of -1 is kept as read. The wwan link below has no speed file at all, and its
    // `speed_mbps` stays empty.
    make_sys(root, "wlan0", "3", "-1", "DEVTYPE=wlan\nINTERFACE=wlan0\n", true);
    make_sys(root, "wwan0", "4", "", "DEVTYPE=wwan\n", false);

    const auto eth = read_sys_info(root, "eth0", 2);
    EXPECT_TRUE(eth.present);
    EXPECT_EQ(eth.speed_mbps, 1000);
    EXPECT_EQ(eth.driver, "e1000e");
    EXPECT_FALSE(eth.wireless);
    const auto wlan = read_sys_info(root, "wlan0", 3);
    EXPECT_TRUE(wlan.wireless);
    EXPECT_EQ(wlan.speed_mbps, -1);
    const auto wwan = read_sys_info(root, "wwan0", 4);
    EXPECT_EQ(wwan.devtype, "wwan");
    EXPECT_FALSE(wwan.speed_mbps);
    // Another namespace's link of the same name, or one that is not there, lends nothing.
    EXPECT_FALSE(read_sys_info(root, "eth0", 9).present);
    EXPECT_FALSE(read_sys_info(root, "nope", 5).present);
    EXPECT_FALSE(read_sys_info(root, "../eth0", 2).present);

    // `link_bps` is the speed in megabits times one million (1000 becomes 1'000'000'000), and the
    // description falls back to the driver name. The wifi link's -1 speed yields 0.
    const auto i = make_interface(RawLink{2, "eth0", "", "", ARPHRD_ETHER, up_flags, IF_OPER_UP}, {}, {}, eth);
    EXPECT_EQ(i.link_bps, 1'000'000'000u);
    EXPECT_EQ(i.description, "e1000e");
    EXPECT_EQ(i.medium, Medium::ethernet);
    const auto w = make_interface(RawLink{3, "wlan0", "", "", ARPHRD_ETHER, up_flags, IF_OPER_UP}, {}, {}, wlan);
    EXPECT_EQ(w.link_bps, 0u);
    EXPECT_EQ(w.medium, Medium::wifi);
    // A wwan devtype makes the link cellular even with type ARPHRD_NONE and no flags set.
    EXPECT_EQ(make_interface(RawLink{4, "wwan0", "", "", ARPHRD_NONE, 0, IF_OPER_UP}, {}, {}, wwan).medium,
              Medium::cellular);
}

TEST(MakeInterface, KeepsItsOwnBindableAddressesAndDefaultGateways) {
    const RawLink l{5, "wdb0", "Office LAN", "veth", ARPHRD_ETHER, up_flags, IF_OPER_UP};
    // Expected filtering: another index's address and a failed duplicate-address check are
    // dropped, and a tentative address survives only when it is also optimistic. A deprecated
    // address is kept but moved after all the others, as the expected order shows.
    const std::vector<RawAddress> addrs = {
        {5, ip("10.0.0.2"), IFA_F_PERMANENT},
        {6, ip("10.9.9.9"), IFA_F_PERMANENT},  // another link's
        {5, ip("2001:db8::1"), IFA_F_DEPRECATED},
        {5, ip("2001:db8::2"), IFA_F_TENTATIVE},
        {5, ip("2001:db8::3"), IFA_F_TENTATIVE | IFA_F_OPTIMISTIC},
        {5, ip("2001:db8::4"), IFA_F_DADFAILED},
        {5, ip("fe80::1"), IFA_F_PERMANENT},
    };
    const std::vector<RawGateway> gws = {
        {5, ip("10.0.0.1")}, {6, ip("10.9.9.1")}, {5, ip("fe80::2")}, {5, ip("10.0.0.1")}};
    const auto i = make_interface(l, addrs, gws, SysInfo{});
    EXPECT_EQ(i.name, "wdb0");
    EXPECT_EQ(i.label, "Office LAN");
    EXPECT_EQ(i.description, "veth");
    EXPECT_EQ(i.index, 5u);
    EXPECT_TRUE(i.up);
    EXPECT_EQ(i.addrs, (std::vector<IpAddress>{ip("10.0.0.2"), ip("2001:db8::3"), ip("fe80::1"), ip("2001:db8::1")}));
    EXPECT_EQ(i.gateways, (std::vector<IpAddress>{ip("10.0.0.1"), ip("fe80::2")}));
    EXPECT_TRUE(i.has_gateway);
    EXPECT_TRUE(i.dns.empty());

    // A down link whose only gateway belongs to another index has no gateway. Its empty alias
    // makes the label fall back to the name.
    const auto bare =
        make_interface(RawLink{6, "x", "", "", ARPHRD_ETHER, 0, IF_OPER_DOWN}, {}, {{5, ip("10.0.0.1")}}, {});
    EXPECT_EQ(bare.label, "x");
    EXPECT_FALSE(bare.has_gateway);
    EXPECT_FALSE(bare.up);
}

// Only each interface's first usable IPv6 address is looked at. fd00::5 first gives false even
// with 2001:db8::5 after it, while fe80::1 is skipped as unusable so 2001:db8::5 decides. 4000::1
// does not count.
TEST(GlobalIpv6, FirstUsableIpv6OfEachInterfaceDecides) {
    EXPECT_FALSE(lists_global_ipv6({iface({"fd00::5", "10.0.0.1"})}));
    EXPECT_FALSE(lists_global_ipv6({iface({"fd00::5", "2001:db8::5"})}));
    EXPECT_TRUE(lists_global_ipv6({iface({"fe80::1", "2001:db8::5"})}));
    EXPECT_TRUE(lists_global_ipv6({iface({"10.0.0.1"}), iface({"3fff::1"})}));
    EXPECT_FALSE(lists_global_ipv6({iface({"4000::1"})}));
}

// The clock and the loader are injected. From 100 s, a read at 104.9 s still uses the cache. At
// exactly 105.0 s the five seconds are up, so the loader runs again and `calls` becomes 2.
TEST(GlobalIpv6, CachedForFiveSecondsFailuresIncluded) {
    using namespace std::chrono_literals;
    auto now = GlobalIpv6Cache::Clock::time_point{} + 100s;
    int calls = 0;
    bool fail = false;
    GlobalIpv6Cache cache([&] { return now; },
                          [&]() -> Result<std::vector<NetInterface>, IoError> {
                              ++calls;
                              if (fail) return IoError::from_errno(ENODATA);
                              return std::vector<NetInterface>{iface({"2001:db8::1"})};
                          });
    EXPECT_TRUE(cache.get());
    now += 4900ms;
    EXPECT_TRUE(cache.get());
    EXPECT_EQ(calls, 1);
    now += 100ms;
    fail = true;
    EXPECT_FALSE(cache.get());
    EXPECT_EQ(calls, 2);
    fail = false;
    now += 1s;
    EXPECT_FALSE(cache.get());  // the failure's answer is cached too
    now -= 10s;                 // a clock that reads earlier keeps the stored answer
    EXPECT_FALSE(cache.get());
    EXPECT_EQ(calls, 2);
}

// Interfaces keep their order, loopback is dropped, and the label's quotes are escaped. Gateways
// do not appear in the output, although `eth` has one.
TEST(InterfacesJson, LeavesOutLoopbackAndGivesEmptyOnFailure) {
    auto eth = iface({"10.0.0.2", "2001:db8::1"});
    eth.label = "Wired \"1\"";
    eth.description = "veth";
    eth.link_bps = 10'000'000'000u;
    eth.gateways = {ip("10.0.0.1")};
    eth.has_gateway = true;
    auto lo = iface({"127.0.0.1"}, true, Medium::loopback);
    lo.name = "lo";
    auto wifi = iface({}, false, Medium::wifi);
    wifi.name = "wlan0";
    wifi.label = "wlan0";
    const Result<std::vector<NetInterface>, IoError> list = std::vector<NetInterface>{lo, eth, wifi};
    EXPECT_EQ(interfaces_json(list),
              R"([{"name":"eth0","label":"Wired \"1\"","description":"veth","medium":"ethernet","up":true,)"
              R"("has_gateway":true,"link_bps":10000000000,"addrs":["10.0.0.2","2001:db8::1"]},)"
              R"({"name":"wlan0","label":"wlan0","description":"","medium":"wifi","up":false,)"
              R"("has_gateway":false,"link_bps":0,"addrs":[]}])");
    EXPECT_EQ(interfaces_json(IoError::from_errno(ENODATA)), "[]");
}

// The first endpoint's family forms one group and the other family the second. The groups
// alternate, and the longer group's leftovers follow in order: three IPv4 endpoints after two IPv6
// ones end with 1.0.0.3.
TEST(InterleaveFamilies, AlternatesStartingWithTheFirstFamily) {
    auto e = [](const char* a) { return tcp::endpoint(ip(a), 443); };
    using V = std::vector<tcp::endpoint>;
    EXPECT_EQ(interleave_families({}), V{});
    EXPECT_EQ(interleave_families({e("::a"), e("::b"), e("1.0.0.1"), e("1.0.0.2"), e("1.0.0.3")}),
              (V{e("::a"), e("1.0.0.1"), e("::b"), e("1.0.0.2"), e("1.0.0.3")}));
    EXPECT_EQ(interleave_families({e("1.0.0.1"), e("::a"), e("::b")}), (V{e("1.0.0.1"), e("::a"), e("::b")}));
    EXPECT_EQ(interleave_families({e("1.0.0.1"), e("1.0.0.2")}), (V{e("1.0.0.1"), e("1.0.0.2")}));
}

// Counts the entries in /proc/self/fd. The iterator's own descriptor is counted every time, so
// before-and-after counts stay comparable.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(BoundSocket, MissingFamilyFailsAndLeaksNothing) {
    const BindTarget v6_only{"wdx0", 1, std::nullopt, make_address("2001:db8::7").to_v6()};
    const BindTarget v4_only{"wdx0", 1, make_address("10.0.0.7").to_v4(), std::nullopt};
    const auto before = open_descriptors();
    // Three rounds, so a descriptor leaked on each failure would add up and change the count.
    for (int i = 0; i < 3; ++i) {
        auto r = open_bound_socket(v6_only, tcp::endpoint(ip("127.0.0.1"), 80));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, EADDRNOTAVAIL);
        EXPECT_EQ(r.error().text, "interface has no address of the remote's family");
        auto r6 = open_bound_socket(v4_only, tcp::endpoint(ip("::1"), 80));
        ASSERT_FALSE(r6);
        EXPECT_EQ(r6.error().text, "interface has no address of the remote's family");
    }
    // A pin to an interface that does not exist fails after the socket was made: closed too.
    const BindTarget missing{"wdx-missing", 999'999, make_address("10.0.0.7").to_v4(), std::nullopt};
    auto pinned = open_bound_socket(missing, tcp::endpoint(ip("127.0.0.1"), 80));
    EXPECT_FALSE(pinned);
    EXPECT_EQ(open_descriptors(), before);
}

// Without a binding, the socket still gets no-delay and keep-alive with the 30 s idle and 10 s
// interval set in socket.cpp. It has no interface binding (index 0) and is non-blocking and
// close-on-exec.
TEST(BoundSocket, UnboundSocketHasTheSettings) {
    auto s = open_bound_socket(std::nullopt, tcp::endpoint(ip("127.0.0.1"), 80));
    ASSERT_TRUE(s) << s.error().text;
    auto get = [&](int level, int option) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(s->get(), level, option, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(get(SOL_SOCKET, SO_BINDTOIFINDEX), 0);
    EXPECT_NE(::fcntl(s->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(s->get(), F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(s->get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    // The port is still 0 because binding is deferred until connect. Reading the storage as
    // sockaddr_in fits here because the remote, and so the socket, is IPv4.
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(local).sin_port, 0);  // not bound before connect
}

// The socket belongs to `io`, which must outlive it.
Result<tcp::socket, IoError> connect_now(boost::asio::io_context& io, tcp::endpoint remote,
                                         std::chrono::milliseconds timeout,
                                         std::optional<BindTarget> binding = std::nullopt) {
    // Restarting lets this helper run again on an io_context that an earlier call left stopped.
    io.restart();
    std::optional<Result<tcp::socket, IoError>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await connect_on_interface(io.get_executor(), binding, remote, timeout));
        },
        boost::asio::detached);
    io.run();
    // `io.run()` returns only after the coroutine has finished, so `out` is always set by this
    // point.
    return std::move(*out);
}

TEST(Connect, ReachesAListenerAndReportsRefusal) {
    boost::asio::io_context io;
    // Port 0 picks a free port. The kernel completes the handshake from the listen backlog, so the
    // connection succeeds without any accept.
    tcp::acceptor acceptor(io, tcp::endpoint(ip("127.0.0.1"), 0));
    const auto at = acceptor.local_endpoint();
    auto ok = connect_now(io, at, std::chrono::seconds(5));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->remote_endpoint(), at);
    // Once the acceptor is closed, a connection to the same port is refused. The error text must
    // match `os_error_text` for that code.
    acceptor.close();
    auto refused = connect_now(io, at, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);
    EXPECT_EQ(refused.error().text, os_error_text(ECONNREFUSED));
}

}  // namespace
}  // namespace wendaro
