// The machine's network interfaces, and TCP sockets pinned to one of them.
//
// Enumeration asks the kernel through rtnetlink dumps (links, addresses, routes) and reads
// /sys/class/net/<name>/ for the link speed and the medium. The mapping from those raw
// records to `NetInterface` is a set of pure functions, so that it can be checked from
// fixtures.
//
// Threads: every function here may run on any thread at once. `list_interfaces`,
// `usable_interfaces` and `has_global_ipv6` block on system calls on the calling thread;
// the enumeration sees the network namespace of the calling thread. `has_global_ipv6`
// keeps one process-wide cache behind a mutex, held across its enumeration.
// Ownership: every value is plain data owned by its holder; a socket belongs to the caller
// that receives it.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro {

using IpAddress = boost::asio::ip::address;  // IPv4 or IPv6, never with a scope id
using Ipv4Address = boost::asio::ip::address_v4;
using Ipv6Address = boost::asio::ip::address_v6;

enum class Medium : std::uint8_t { ethernet, wifi, cellular, tunnel, loopback, other };

// "Ethernet", "Wifi", "Cellular", "Tunnel", "Loopback", "Other".
std::string_view medium_text(Medium m);
// The same in lower case, as the page reads it: "ethernet", ...
std::string_view medium_key(Medium m);

// One network interface as enumerated.
struct NetInterface {
    std::string name;                 // the interface name (the kernel's, which the user does not rename casually)
    std::string label;                // the alias the user gave it, else the name
    std::string description;          // the driver or the link kind ("e1000e", "veth", "wireguard"), may be empty
    std::vector<IpAddress> gateways;  // default gateways through this interface, in route-dump order
    std::vector<IpAddress> addrs;     // bindable unicast addresses, deprecated ones last
    std::vector<IpAddress> dns;       // not known per interface on this system: always empty
    std::uint64_t link_bps = 0;       // link speed in bits/s, 0 when the driver reports none
    std::uint32_t index = 0;          // the kernel's interface index
    bool up = false;
    bool has_gateway = false;  // gateways is not empty
    Medium medium = Medium::other;

    bool operator==(const NetInterface&) const = default;
};

// What the sockets of one route are pinned to.
struct BindTarget {
    std::string name;
    std::uint32_t index = 0;
    std::optional<Ipv4Address> ipv4;  // the first usable IPv4 address of the interface
    std::optional<Ipv6Address> ipv6;  // the first usable IPv6 address of the interface

    bool operator==(const BindTarget&) const = default;
};

// IPv4 outside 127.0.0.0/8 and 169.254.0.0/16; IPv6 other than ::1 and outside fe80::/10.
bool is_usable_address(const IpAddress& a);
// Up, not loopback, and at least one usable address.
bool is_usable_interface(const NetInterface& i);

BindTarget bind_target_of(const NetInterface& i);

Result<std::vector<NetInterface>, IoError> list_interfaces();
Result<std::vector<NetInterface>, IoError> usable_interfaces();

// True when the first usable IPv6 address of some usable interface lies in 2000::/3.
// The answer is cached for 5 s, process-wide.
bool has_global_ipv6();

// The cache behind `has_global_ipv6`, with its clock and enumeration replaceable for tests.
class GlobalIpv6Cache {
public:
    using Clock = std::chrono::steady_clock;
    using Enumerate = std::function<Result<std::vector<NetInterface>, IoError>()>;
    GlobalIpv6Cache(std::function<Clock::time_point()> now, Enumerate enumerate);
    bool get();

private:
    std::function<Clock::time_point()> now_;
    Enumerate enumerate_;
    std::mutex mutex_;
    std::optional<std::pair<Clock::time_point, bool>> stored_;
};

// The answer of `has_global_ipv6` for a given list.
bool lists_global_ipv6(const std::vector<NetInterface>& usable);

// The `interfaces` command's JSON: every non-loopback interface as
// {"name","label","description","medium","up","has_gateway","link_bps","addrs"}; [] when the
// enumeration failed.
std::string interfaces_json(const Result<std::vector<NetInterface>, IoError>& list);

// ---- Raw records of the kernel, and their mapping (pure) ----

// One link of an RTM_GETLINK dump.
struct RawLink {
    std::uint32_t index = 0;
    std::string name;
    std::string alias;           // IFLA_IFALIAS, empty when unset
    std::string kind;            // IFLA_INFO_KIND ("veth", "tun", "wireguard", ...), empty when none
    std::uint16_t type = 0;      // ARPHRD_*
    std::uint32_t flags = 0;     // IFF_*
    std::uint8_t operstate = 0;  // IF_OPER_*
};

// One address of an RTM_GETADDR dump.
struct RawAddress {
    std::uint32_t index = 0;
    IpAddress addr;
    std::uint32_t flags = 0;  // IFA_F_*
};

// One next hop of a default route (multipath routes give one per hop).
struct RawGateway {
    std::uint32_t index = 0;
    IpAddress gateway;
};

// What /sys/class/net/<name>/ tells about one link.
struct SysInfo {
    bool present = false;  // the folder exists and belongs to the same link (same ifindex)
    std::optional<std::int64_t> speed_mbps;
    bool wireless = false;  // wireless/ or phy80211 present, or DEVTYPE=wlan
    std::string devtype;    // DEVTYPE= of uevent
    std::string driver;     // the name of device/driver
};

// Reads sys_class_net/<name>/; a missing folder, or one whose ifindex differs from `index`,
// gives an absent SysInfo.
SysInfo read_sys_info(const std::filesystem::path& sys_class_net, const std::string& name, std::uint32_t index);

Medium medium_of(const RawLink& link, const SysInfo& sys);
bool link_is_up(const RawLink& link);
// One interface from its link, the whole address and gateway dumps, and its /sys record.
NetInterface make_interface(const RawLink& link, const std::vector<RawAddress>& addrs,
                            const std::vector<RawGateway>& gateways, const SysInfo& sys);

// ---- Bound sockets ----

// An owned socket descriptor, closed with its owner.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

inline constexpr std::string_view no_address_of_family_text = "interface has no address of the remote's family";
inline constexpr std::string_view connect_timed_out_text = "connect timed out";

// A non-blocking, close-on-exec TCP socket of the remote's family with TCP_NODELAY and
// keep-alive (first probe after 30 s idle, then every 10 s, 10 probes). With a binding it
// is pinned to the interface and bound to the interface's address of the remote's family
// (port chosen at connect time). Without one it is left unbound.
// Fails with EADDRNOTAVAIL "interface has no address of the remote's family" when the
// binding lacks that family; on any failure no descriptor stays open.
Result<SocketFd, IoError> open_bound_socket(const std::optional<BindTarget>& binding,
                                            const boost::asio::ip::tcp::endpoint& remote);

// One connection attempt with its own deadline (`timeout` from the moment the socket exists).
// Gives the connected socket registered with `executor`, or the system's error (refused,
// unreachable, ...), or ETIMEDOUT "connect timed out". Cancelling the coroutine closes the
// socket. Runs on the executor's threads; the binding is an owned copy.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> connect_on_interface(
    boost::asio::any_io_executor executor, std::optional<BindTarget> binding, boost::asio::ip::tcp::endpoint remote,
    std::chrono::nanoseconds timeout);

// The same addresses with the two families alternating, the family of the first leading.
std::vector<boost::asio::ip::tcp::endpoint> interleave_families(
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

}  // namespace wendaro
