// A test bed of real networks: network namespaces joined by veth pairs.
//
// Every namespace is named "wdr-<pid>-<n>-<tag>", so that runs never collide, and is removed
// when its object goes, also when the test fails; namespaces left by a killed run (their pid
// no longer lives) are removed when the next bed is made. Nothing here touches the host's
// own interfaces, addresses or routes: every `ip` and `tc` command runs with -n NAME, and
// veth pairs are created inside a namespace with their peer moved straight into another.
//
// Layout of a `NetBed`: one server namespace and any number of client namespaces, each
// client joined to the server by its own links. Link number k (1..250) uses 10.77.k.0/24 and
// fd77:0:k::/64: the client end is .2 / ::2, the server end .1 / ::1. The server also holds
// the service addresses 10.77.255.1 and fd77:ff::1 on its loopback, reachable through every
// link, and a black hole for 10.77.254.0/24 and fd77:fe::/64 (packets vanish: connections
// time out). The server filters reverse paths strictly (rp_filter=1): a packet from link
// k's client address that arrives over another link is dropped, so a socket that is not
// really pinned to its interface fails loudly instead of passing by the default route.
//
// Threads: a bed is built and torn down by one test thread. `run` and `start` put a new
// thread into the namespace (setns); sockets and netlink sockets made on it belong to that
// namespace for their whole life, whichever thread later uses them.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendaro::test {

struct CommandResult {
    int status = -1;     // exit status, -1 when the program could not run or was killed
    std::string output;  // standard output and error together
};

// Runs a program with these arguments (no shell) and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

// Why this machine cannot build namespaces (not root, no `ip`, no netns support), or nothing.
std::optional<std::string> netns_unavailable();

#define WENDARO_SKIP_WITHOUT_NETNS()                                                \
    do {                                                                            \
        if (auto why_ = ::wendaro::test::netns_unavailable())                       \
            GTEST_SKIP() << "network namespaces are not available here: " << *why_; \
    } while (false)

struct LinkCounters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_packets = 0;
};

class NetNamespace {
public:
    // Creates the namespace with its loopback up. A failure is reported as a test failure
    // and leaves ok() false.
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    // `ip -n NAME args...`; a non-zero status is a test failure and gives false.
    bool ip(const std::vector<std::string>& args) const;
    // `tc -n NAME args...`, the same way.
    bool tc(const std::vector<std::string>& args) const;
    CommandResult ip_result(const std::vector<std::string>& args) const;
    CommandResult tc_result(const std::vector<std::string>& args) const;
    // Runs a program inside the namespace (`ip netns exec NAME argv...`); a non-zero status is a
    // test failure and gives false.
    bool exec(const std::vector<std::string>& argv) const;

    // Runs fn on a new thread inside the namespace and waits for it.
    void run(const std::function<void()>& fn) const;
    // Starts fn on a thread inside the namespace; the caller joins it.
    std::jthread start(std::function<void()> fn) const;

    // Writes a sysctl of this namespace: key "net.ipv4.conf.all.rp_filter".
    bool sysctl(const std::string& key, const std::string& value) const;
    // The kernel's counters of one interface of this namespace.
    LinkCounters counters(const std::string& ifname) const;
    // Brings an interface up or down.
    bool set_up(const std::string& ifname, bool up) const;
    // Waits until the kernel has finished bringing links up (carrier, link-local addresses):
    // every named link is usable and two enumerations 200 ms apart agree. At most 20 s.
    bool wait_until_settled(const std::vector<std::string>& names) const;

private:
    std::string name_;
    int fd_ = -1;
};

// Whether iptables-legacy can run here (set_round_trips and the faults but `down` need it).
std::optional<std::string> iptables_unavailable();

class DelayHolder;

enum class LinkFault : std::uint8_t { resets, black_hole, loss, down };

// One veth link between a client namespace and the server.
struct BedLink {
    int number = 0;
    std::string client_if;
    std::string server_if;
    boost::asio::ip::address_v4 client_v4, server_v4;
    boost::asio::ip::address_v6 client_v6, server_v6;
};

class NetBed {
public:
    NetBed();
    ~NetBed();

    bool ok() const;
    NetNamespace& server() { return *server_; }
    // A new client namespace.
    NetNamespace& add_client(const std::string& tag);
    // Joins `client` to the server by link `number` (1..250), named `client_if` in the client
    // and "s<number>" in the server. With a metric the client gets IPv4 and IPv6 default
    // routes through the link with that metric (lower wins).
    std::optional<BedLink> add_link(NetNamespace& client, int number, const std::string& client_if,
                                    std::optional<int> default_metric);

    // Joins `client` to the server by several links that meet on one bridge in the server,
    // as a machine whose wired and Wi-Fi links reach the same home router: every link gets
    // the gateway 10.77.<number>.1 / fd77:0:<number>::1; link i (0-based) is named
    // `client_ifs[i].first` with 10.77.<number>.<2+i> / fd77:0:<number>::<2+i> and a default
    // route of metric `client_ifs[i].second`; its server end is "s<number>x<i>".
    std::vector<BedLink> add_shared_links(NetNamespace& client, int number,
                                          const std::vector<std::pair<std::string, int>>& client_ifs);

    // Shapes what the server sends over one link (towards its client) with tc tbf.
    bool shape_to_client(const BedLink& link, std::uint64_t rate_bits_per_s) const;
    // Gives each link a round-trip time: what the server receives over it is held that long
    // before the server sees it (a netfilter queue and a DelayHolder in the server; needs
    // iptables). Called once, after the links are made.
    bool set_round_trips(const std::vector<std::pair<BedLink, std::chrono::milliseconds>>& links);
    // Turns segmentation and receive offloads off on both ends of a link (needs ethtool), so
    // that segments are sent and received wire-sized, as over a real link.
    bool offloads_off(NetNamespace& client, const BedLink& link) const;

    // Starts or ends a fault of one link, made in the server (iptables, where named, as
    // iptables-legacy): `resets` answers every TCP segment from the client with a reset;
    // `black_hole` drops everything from the client; `loss` drops that share of the packets
    // each way at random; `down` takes the server's end down, so the client's end loses its
    // carrier. Ending a fault that is not on fails.
    bool set_fault(const BedLink& link, LinkFault fault, bool on, double loss = 0.02) const;

    static boost::asio::ip::address_v4 service_v4();     // 10.77.255.1
    static boost::asio::ip::address_v6 service_v6();     // fd77:ff::1
    static boost::asio::ip::address_v4 black_hole_v4();  // 10.77.254.1
    static boost::asio::ip::address_v6 black_hole_v6();  // fd77:fe::1

private:
    std::unique_ptr<NetNamespace> server_;
    std::vector<std::unique_ptr<NetNamespace>> clients_;
    std::unique_ptr<DelayHolder> holder_;
};

// Makes `bed` (a fixture's, made in its SetUp) with one client namespace, `client_tag`: that
// client, or null when either could not be made, which is a test failure already.
NetNamespace* open_bed(std::optional<NetBed>& bed, const std::string& client_tag);

}  // namespace wendaro::test
