/*
 * Turns the kernel's raw link, address and route records, plus the /sys details of each link, into
 * NetInterface values, judges which interfaces and addresses can be bound to, and renders the list
 * as JSON. make_interface builds one interface from medium_of, link_is_up and the address and
 * gateway filters. usable_interfaces then drops what is_usable_interface rejects. bind_target_of
 * relies on make_interface's address order to pick one address per family. has_global_ipv6 answers
 * through one static GlobalIpv6Cache, which enumerates at most once per 5 s under its mutex.
 */
#include "net/lib.hpp"

#include "platform/base/json.hpp"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace wendaro {

// Medium::other, and any value outside the enumerators, falls through to "Other".
std::string_view medium_text(Medium m) {
    switch (m) {
        case Medium::ethernet: return "Ethernet";
        case Medium::wifi: return "Wifi";
        case Medium::cellular: return "Cellular";
        case Medium::tunnel: return "Tunnel";
        case Medium::loopback: return "Loopback";
        case Medium::other: break;
    }
    return "Other";
}

std::string_view medium_key(Medium m) {
    switch (m) {
        case Medium::ethernet: return "ethernet";
        case Medium::wifi: return "wifi";
        case Medium::cellular: return "cellular";
        case Medium::tunnel: return "tunnel";
        case Medium::loopback: return "loopback";
        case Medium::other: break;
    }
    return "other";
}

// IPv4 rejects first byte 127 and 169.254. IPv6 rejects ::1, and fe80::/10 through first byte 0xfe
// with the second byte's top two bits equal to 10: fe80 and febf are rejected, fec0 is not.
bool is_usable_address(const IpAddress& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
    }
    const auto b = a.to_v6().to_bytes();
    if (a.to_v6().is_loopback()) return false;
    return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool is_usable_interface(const NetInterface& i) {
    return i.up && i.medium != Medium::loopback && std::any_of(i.addrs.begin(), i.addrs.end(), is_usable_address);
}

// make_interface lists deprecated addresses last, so a current usable address of a family is
// picked before a deprecated one.
BindTarget bind_target_of(const NetInterface& i) {
    BindTarget t{i.name, i.index, std::nullopt, std::nullopt};
    for (const auto& a : i.addrs) {
        if (!is_usable_address(a)) continue;
        if (a.is_v4() && !t.ipv4) t.ipv4 = a.to_v4();
        if (a.is_v6() && !t.ipv6) t.ipv6 = a.to_v6();
    }
    return t;
}

Result<std::vector<NetInterface>, IoError> usable_interfaces() {
    WENDARO_TRY(auto all, list_interfaces());
    std::erase_if(all, [](const NetInterface& i) { return !is_usable_interface(i); });
    return all;
}

bool lists_global_ipv6(const std::vector<NetInterface>& usable) {
    return std::any_of(usable.begin(), usable.end(), [](const NetInterface& i) {
        const auto v6 = bind_target_of(i).ipv6;
        if (!v6) return false;
        // 2000::/3 means a first byte from 0x20 through 0x3f. Only each interface's first usable
        // IPv6 address is tested.
        const auto first = v6->to_bytes()[0];
        return first >= 0x20 && first <= 0x3f;
    });
}

GlobalIpv6Cache::GlobalIpv6Cache(std::function<Clock::time_point()> now, Enumerate enumerate)
    : now_(std::move(now)), enumerate_(std::move(enumerate)) {}

bool GlobalIpv6Cache::get() {
    std::lock_guard lock(mutex_);
    if (stored_) {
        const auto now = now_();
        // A stored answer is reused while it is under 5 s old, and also when the clock reads
        // earlier than the stored time.
        if (now < stored_->first || now - stored_->first < std::chrono::seconds(5)) return stored_->second;
    }
    // The enumeration runs with the mutex held, so concurrent callers wait for its result. A
    // failed enumeration is stored as false, stamped with the time after it finished.
    auto list = enumerate_();
    const bool result = list && lists_global_ipv6(*list);
    stored_.emplace(now_(), result);
    return result;
}

bool has_global_ipv6() {
    // A function-local static, built once on the first call with C++'s thread-safe initialisation.
    static GlobalIpv6Cache cache([] { return GlobalIpv6Cache::Clock::now(); }, [] { return usable_interfaces(); });
    return cache.get();
}

std::string interfaces_json(const Result<std::vector<NetInterface>, IoError>& list) {
    json::Writer w;
    w.begin_array();
    if (list) {
        for (const auto& i : *list) {
            // Loopback interfaces are left out; a failed enumeration yields just [].
            if (i.medium == Medium::loopback) continue;
            w.begin_object();
            w.key("name").string(i.name);
            w.key("label").string(i.label);
            w.key("description").string(i.description);
            w.key("medium").string(medium_key(i.medium));
            w.key("up").boolean(i.up);
            w.key("has_gateway").boolean(i.has_gateway);
            w.key("link_bps").unsigned_integer(i.link_bps);
            w.key("addrs").begin_array();
            for (const auto& a : i.addrs) w.string(a.to_string());
            w.end_array();
            w.end_object();
        }
    }
    w.end_array();
    return w.take();
}

namespace {

// A missing or empty file gives nullopt.
std::optional<std::string> read_first_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

bool kind_is_tunnel(std::string_view kind) {
    static constexpr std::string_view tunnels[] = {"tun",    "tap",    "wireguard", "ipip",   "sit",   "gre",
                                                   "gretap", "ip6gre", "ip6gretap", "ip6tnl", "vti",   "vti6",
                                                   "ppp",    "l2tp",   "geneve",    "vxlan",  "erspan"};
    return std::find(std::begin(tunnels), std::end(tunnels), kind) != std::end(tunnels);
}

}  // namespace

SysInfo read_sys_info(const std::filesystem::path& sys_class_net, const std::string& name, std::uint32_t index) {
    SysInfo info;
    // An empty name, one containing '/', "." or ".." would name another path under sys_class_net,
    // so it gives the absent SysInfo.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return info;
    const auto dir = sys_class_net / name;
    // The folder shows the links of the namespace sysfs was mounted in; a link of another
    // namespace with the same name has another index and must not lend its details.
    const auto ifindex = read_first_line(dir / "ifindex");
    if (!ifindex || *ifindex != std::to_string(index)) return info;
    info.present = true;
    if (auto speed = read_first_line(dir / "speed")) {
        try {
            // Text that does not parse as a number leaves speed_mbps unset; zero or negative
            // values are kept here and ignored by make_interface.
            info.speed_mbps = std::stoll(*speed);
        } catch (const std::exception&) {}
    }
    std::error_code ec;
    // The error_code forms keep a failed check from throwing; an error counts as not present.
    info.wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    std::ifstream uevent(dir / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.starts_with("DEVTYPE=")) info.devtype = line.substr(8);
    }
    if (info.devtype == "wlan") info.wireless = true;
    const auto driver = std::filesystem::read_symlink(dir / "device" / "driver", ec);
    // The driver is the last component of the symlink's target; links without one keep an empty
    // driver.
    if (!ec) info.driver = driver.filename().string();
    return info;
}

Medium medium_of(const RawLink& link, const SysInfo& sys) {
    // The checks run in order: loopback, wireless, cellular, tunnel kind, then ARP type. A
    // wireless link of type ARPHRD_ETHER therefore becomes wifi, not ethernet.
    if (link.type == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK)) return Medium::loopback;
    if (sys.wireless) return Medium::wifi;
    if (sys.devtype == "wwan" || link.type == ARPHRD_RAWIP) return Medium::cellular;
    if (kind_is_tunnel(link.kind)) return Medium::tunnel;
    switch (link.type) {
        case ARPHRD_PPP:
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE: return Medium::tunnel;
        case ARPHRD_ETHER: return Medium::ethernet;
        default: return Medium::other;
    }
}

bool link_is_up(const RawLink& link) {
    if (link.operstate == IF_OPER_UP) return true;
    // Tun devices and the loopback report "unknown"; their carrier tells.
    return link.operstate == IF_OPER_UNKNOWN && (link.flags & IFF_UP) && (link.flags & IFF_LOWER_UP);
}

NetInterface make_interface(const RawLink& link, const std::vector<RawAddress>& addrs,
                            const std::vector<RawGateway>& gateways, const SysInfo& sys) {
    NetInterface i;
    i.name = link.name;
    i.label = link.alias.empty() ? link.name : link.alias;
    i.description = !sys.driver.empty() ? sys.driver : link.kind;
    i.index = link.index;
    i.up = link_is_up(link);
    i.medium = medium_of(link, sys);
    // For example, 1000 Mb/s gives 1 000 000 000 bits/s. A missing, zero or negative speed leaves
    // link_bps at 0.
    if (sys.speed_mbps && *sys.speed_mbps > 0) i.link_bps = static_cast<std::uint64_t>(*sys.speed_mbps) * 1'000'000u;
    std::vector<IpAddress> deprecated;
    for (const auto& a : addrs) {
        if (a.index != link.index) continue;
        // Not yet (or never) bindable: duplicate-address detection is running or failed.
        const bool tentative = (a.flags & IFA_F_TENTATIVE) && !(a.flags & IFA_F_OPTIMISTIC);
        if (tentative || (a.flags & IFA_F_DADFAILED)) continue;
        (a.flags & IFA_F_DEPRECATED ? deprecated : i.addrs).push_back(a.addr);
    }
    // Deprecated addresses go after all others, and each group keeps the dump order.
    i.addrs.insert(i.addrs.end(), deprecated.begin(), deprecated.end());
    for (const auto& g : gateways) {
        if (g.index != link.index) continue;
        // A gateway that appears twice on the same link, for example in a single-hop and a
        // multipath route, is kept once.
        if (std::find(i.gateways.begin(), i.gateways.end(), g.gateway) == i.gateways.end())
            i.gateways.push_back(g.gateway);
    }
    i.has_gateway = !i.gateways.empty();
    return i;
}

}  // namespace wendaro
