// list_interfaces through rtnetlink dumps of links, addresses and routes.
#include "net/lib.hpp"

#include "platform/os/netlink.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>

namespace wendaro {
namespace {

// A dump the kernel marks as interrupted (the tables changed under it) is repeated; at
// most this many dumps in all.
constexpr int max_dump_tries = 4;

// The records of one dump, in the kernel's order.
template <class T>
struct Dump {
    // Holds only messages whose sequence number matches the request and whose type answers it; a
    // parser result of nullopt or an empty vector adds nothing.
    std::vector<T> records;
    bool interrupted = false;  // the tables changed under it: the dump is to be repeated
};

// Gives an address only when the length fits the family: 4 bytes for AF_INET, 16 for AF_INET6. Any
// other pair gives nullopt, for example an AF_INET attribute of 16 bytes.
std::optional<IpAddress> address_from(int family, const void* data, std::size_t len) {
    if (family == AF_INET && len == 4) {
        Ipv4Address::bytes_type b;
        std::memcpy(b.data(), data, 4);
        return IpAddress(Ipv4Address(b));
    }
    if (family == AF_INET6 && len == 16) {
        Ipv6Address::bytes_type b;
        std::memcpy(b.data(), data, 16);
        return IpAddress(Ipv6Address(b));
    }
    return std::nullopt;
}

// Drops every trailing NUL, not just one, so a 6-byte payload "eth0\0\0" gives "eth0"; NULs before
// the last other byte stay.
std::string attr_text(const rtattr* a) {
    const auto* p = static_cast<const char*>(RTA_DATA(a));
    std::size_t n = RTA_PAYLOAD(a);
    while (n > 0 && p[n - 1] == '\0') --n;
    return std::string(p, n);
}

// Index, type and flags come from the fixed header; fields whose attribute is missing keep their
// defaults, so a link without IFLA_IFALIAS has an empty alias.
RawLink parse_link(const nlmsghdr* h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    RawLink link;
    link.index = static_cast<std::uint32_t>(ifi->ifi_index);
    link.type = ifi->ifi_type;
    link.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case IFLA_IFNAME: link.name = attr_text(a); break;
            case IFLA_IFALIAS: link.alias = attr_text(a); break;
            case IFLA_OPERSTATE:
                // A one-byte attribute; an empty payload leaves operstate at 0.
                if (RTA_PAYLOAD(a) >= 1) link.operstate = *static_cast<const std::uint8_t*>(RTA_DATA(a));
                break;
            case IFLA_LINKINFO: {
                int inner = static_cast<int>(RTA_PAYLOAD(a));
                // IFLA_LINKINFO nests its own attributes, walked with their own remaining length;
                // only the kind is kept.
                for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner))
                    if (b->rta_type == IFLA_INFO_KIND) link.kind = attr_text(b);
                break;
            }
            default: break;
        }
    }
    return link;
}

std::optional<RawAddress> parse_addr(const nlmsghdr* h) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    std::optional<IpAddress> local, address;
    // The header's ifa_flags is one byte wide; IFA_FLAGS, when it carries at least 4 bytes,
    // replaces it with the full 32-bit set.
    std::uint32_t flags = ifa->ifa_flags;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case IFA_LOCAL: local = address_from(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case IFA_ADDRESS: address = address_from(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case IFA_FLAGS:
                if (RTA_PAYLOAD(a) >= 4) std::memcpy(&flags, RTA_DATA(a), 4);
                break;
            default: break;
        }
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours when present.
    const auto& mine = local ? local : address;
    // A record with neither attribute, or with a length that does not fit its family, yields no
    // address.
    if (!mine) return std::nullopt;
    return RawAddress{ifa->ifa_index, *mine, flags};
}

// The next hops of a default route: the single gateway first, then those of a multipath route.
std::vector<RawGateway> parse_route(const nlmsghdr* h) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Only default routes count: no destination prefix, unicast, and not a cloned entry. Every
    // other route gives no hops.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED)) return {};
    std::optional<IpAddress> gateway;
    std::uint32_t oif = 0;
    std::vector<RawGateway> hops;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_GATEWAY: gateway = address_from(rt->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case RTA_VIA: {
                const auto* via = static_cast<const rtvia*>(RTA_DATA(a));
                // The payload must hold at least the rtvia header; the rest is the address, whose
                // family is taken from rtvia rather than from the route.
                if (RTA_PAYLOAD(a) >= sizeof(rtvia))
                    gateway = address_from(via->rtvia_family, via->rtvia_addr, RTA_PAYLOAD(a) - sizeof(rtvia));
                break;
            }
            case RTA_OIF:
                if (RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
                break;
            case RTA_MULTIPATH: {
                auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
                int left = static_cast<int>(RTA_PAYLOAD(a));
                while (RTNH_OK(nh, left)) {
                    // Each hop's attributes follow its rtnexthop header within rtnh_len; a hop
                    // without RTA_GATEWAY adds nothing.
                    int inner = nh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
                    for (auto* b = RTNH_DATA(nh); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
                        std::optional<IpAddress> g;
                        if (b->rta_type == RTA_GATEWAY) g = address_from(rt->rtm_family, RTA_DATA(b), RTA_PAYLOAD(b));
                        if (g) hops.push_back(RawGateway{static_cast<std::uint32_t>(nh->rtnh_ifindex), *g});
                    }
                    // RTNH_OK checks the hop against `left`, so `left` is reduced by the aligned
                    // length of the hop just read before stepping on.
                    left -= NLMSG_ALIGN(nh->rtnh_len);
                    nh = RTNH_NEXT(nh);
                }
                break;
            }
            default: break;
        }
    }
    // The single gateway needs both a gateway (RTA_GATEWAY or RTA_VIA) and RTA_OIF. It is put
    // first, ahead of any multipath hops.
    if (gateway && oif != 0) hops.insert(hops.begin(), RawGateway{oif, *gateway});
    return hops;
}

// The three overloads let dump take a parser that returns one record, an optional record or a
// vector of records.
template <class T>
void add(std::vector<T>& to, T record) {
    to.push_back(std::move(record));
}
template <class T>
void add(std::vector<T>& to, std::optional<T> record) {
    if (record) to.push_back(std::move(*record));
}
template <class T>
void add(std::vector<T>& to, std::vector<T> records) {
    to.insert(to.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

// Dump parts are at most 32 KiB; the buffer is twice that, and truncation is checked. It is the
// caller's, made for one enumeration: kept per thread it would cost every thread of the process
// (WebKit's and GLib's too) its pages.
constexpr std::size_t dump_buffer_bytes = 65536;

// Sends one dump request and gives what `parse` makes of every answer, read through `buf`.
template <class T, class Parse>
Result<Dump<T>, IoError> dump(int fd, std::uint16_t type, std::uint32_t seq, std::span<char> buf, Parse parse) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    // The length covers only the header and rtgenmsg; AF_UNSPEC asks for every family in one dump.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    WENDARO_TRYV(send_to_kernel(fd, std::span(reinterpret_cast<const char*>(&req), req.h.nlmsg_len)));
    Dump<T> out;
    for (;;) {
        // One receive can carry several messages; receiving goes on until NLMSG_DONE or an error
        // message ends the dump.
        WENDARO_TRY(const std::size_t n, receive_messages(fd, buf));
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Messages of another sequence number, such as a late answer to an earlier dump on the
            // same socket, are skipped.
            if (h->nlmsg_seq != seq) continue;
            // Reading continues to the end even after the mark, so nothing of this dump is left on
            // the socket when the next one starts.
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) out.interrupted = true;
            if (h->nlmsg_type == NLMSG_DONE) return out;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // EINTR from the kernel also means the dump was disturbed, so it counts as
                // interrupted and the pass is repeated instead of failing.
                if (e->error == -EINTR) {
                    out.interrupted = true;
                    return out;
                }
                // The kernel reports a negative errno; a non-negative value gives EIO.
                return IoError::from_errno(e->error < 0 ? -e->error : EIO);
            }
            // RTM_GETx is answered with RTM_NEWx, two below it.
            if (h->nlmsg_type == type - 2) add(out.records, parse(h));
        }
    }
}

}  // namespace

Result<std::vector<NetInterface>, IoError> list_interfaces() {
    WENDARO_TRY(const int fd, open_route_socket());
    const SocketFd owner(fd);
    // Allocated as nlmsghdr elements so the buffer start is aligned for the headers read from it;
    // it is not zeroed, and only the bytes each receive reports are parsed.
    const auto storage = std::make_unique_for_overwrite<nlmsghdr[]>(dump_buffer_bytes / sizeof(nlmsghdr));
    const std::span<char> buf(reinterpret_cast<char*>(storage.get()), dump_buffer_bytes);
    for (int attempt = 0; attempt < max_dump_tries; ++attempt) {
        // Sequence numbers differ per dump and per attempt. Attempt 0 uses 1, 2 and 3, and attempt
        // 1 uses 4, 5 and 6.
        const auto seq = static_cast<std::uint32_t>(attempt * 3 + 1);
        WENDARO_TRY(auto links, dump<RawLink>(fd, RTM_GETLINK, seq, buf, parse_link));
        WENDARO_TRY(auto addrs, dump<RawAddress>(fd, RTM_GETADDR, seq + 1, buf, parse_addr));
        WENDARO_TRY(auto routes, dump<RawGateway>(fd, RTM_GETROUTE, seq + 2, buf, parse_route));
        // All three dumps are repeated together when any one was interrupted, so links, addresses
        // and routes come from one pass.
        if (links.interrupted || addrs.interrupted || routes.interrupted) continue;
        std::vector<NetInterface> list;
        list.reserve(links.records.size());
        // Each link reads its own /sys folder; the whole address and gateway lists are passed on,
        // and make_interface filters them by index.
        for (const auto& link : links.records)
            list.push_back(make_interface(link, addrs.records, routes.records,
                                          read_sys_info("/sys/class/net", link.name, link.index)));
        return list;
    }
    // When every pass was interrupted, the enumeration fails with EINTR.
    return IoError::from_errno(EINTR);
}

}  // namespace wendaro
