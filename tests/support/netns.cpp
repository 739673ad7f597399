/*
 * Builds test networks out of Linux network namespaces by running the ip, tc, iptables-legacy and
 * ethtool programs through run_command, which spawns each one without a shell and collects its
 * exit status and combined output. NetNamespace owns one named namespace and an open descriptor to
 * its /run/netns entry. With that descriptor, run and start move a fresh thread into the namespace
 * with setns, and sysctl, counters and wait_until_settled use such a thread to read or write
 * per-namespace kernel state. NetBed owns a server namespace and client namespaces, joins them
 * with veth links addressed by link_addresses, and adds shaping, delay queues and iptables faults
 * on the server's ends. Failures are reported as non-fatal gtest failures and come back as false,
 * nullopt or empty results.
 */
#include "tests/support/netns.hpp"

#include "tests/support/delay_holder.hpp"

#include "net/lib.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

// Passed to posix_spawnp so that every spawned program inherits this process's environment.
extern char** environ;

namespace wendaro::test {
namespace {

// Start of every namespace name made here, and the only names remove_stale_namespaces will
// consider.
constexpr const char* prefix = "wdr-";

// Keeps namespaces made by one process apart even when they share a tag; being atomic, concurrent
// constructors still get distinct numbers.
std::atomic<int> next_number{0};

// Space-joined argument list for failure messages: {"link", "set", "lo"} gives "link set lo".
std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// A pid counts as alive when signal 0 can be sent to it, or when sending is refused with EPERM,
// which still means some other user's process holds it. Pids of zero or below count as dead, so
// kill never targets a process group.
bool pid_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Namespaces of runs that died without removing theirs.
void remove_stale_namespaces() {
    std::error_code ec;
    // With the error_code overload, a missing /run/netns ends the loop at once instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // Only names of the form wdr-<pid>-...: anything else is not ours to remove.
        char* end = nullptr;
        // Parses the pid after the prefix: for wdr-1234-0-srv, strtol stops at the dash after
        // 1234, so end points at '-'.
        const long pid = std::strtol(name.c_str() + std::strlen(prefix), &end, 10);
        // Kept are names with no dash after the number, this process's own namespaces, and those
        // of any pid still in use; a reused pid therefore shields a stale namespace until a later
        // run.
        if (pid <= 0 || *end != '-' || pid == ::getpid() || pid_alive(pid)) continue;
        // The result is ignored; a namespace that cannot be deleted is simply met again by the
        // next run's cleanup.
        run_command({"ip", "netns", "delete", name});
    }
}

// New IPv6 addresses (link-local ones included) are usable at once instead of turning from
// tentative to usable a second later, which would change the interface list under a test.
void skip_duplicate_address_detection(const NetNamespace& ns) {
    // "default" seeds interfaces created later, such as the veth ends added after this call, so
    // this must run before any link is made.
    ns.sysctl("net.ipv6.conf.all.accept_dad", "0");
    ns.sysctl("net.ipv6.conf.default.accept_dad", "0");
}

}  // namespace

// Gives status -1 with empty output if the pipe cannot be made, and -1 with strerror text if the
// spawn fails. Otherwise it gives the child's exit code, or -1 when a signal ended the child.
CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except where dup2 places the write end on
    // descriptors 1 and 2 (dup2's copies do not carry the flag). It also keeps them out of
    // programs that other threads spawn at the same time.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so their text interleaves in the order
    // the child writes it.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is looked up on PATH; argv must not be empty, or args[0] would be the null
    // terminator.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // Next, the parent closes its write end, so read returns 0 once the child, the only remaining
    // writer, exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
        result.output = std::strerror(rc);
        return result;
    }
    char buf[4096];
    // Reads until end of file and retries reads interrupted by a signal; draining before waitpid
    // keeps a child with a lot of output from blocking on a full pipe.
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) result.output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipefd[0]);
    int status = 0;
    // Retried on EINTR so that the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Example: exit(2) gives status 2, and a child killed by SIGKILL gives -1, the same as a
    // failed spawn.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The probe runs once per process and the static keeps its answer, so stale cleanup also happens
// only on the first call.
std::optional<std::string> netns_unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "the tests do not run as root";
        const std::string probe = std::string(prefix) + std::to_string(::getpid()) + "-probe";
        // Adding a throwaway namespace tests root rights, the ip program and kernel support in one
        // step; a missing ip shows as the strerror text from run_command.
        auto added = run_command({"ip", "netns", "add", probe});
        if (added.status != 0) return "`ip netns add` failed: " + added.output;
        run_command({"ip", "netns", "delete", probe});
        // Dead runs' namespaces are cleared only here, after namespaces are known to work.
        remove_stale_namespaces();
        return std::nullopt;
    }();
    return why;
}

std::optional<std::string> iptables_unavailable() {
    // Same once-per-process caching as netns_unavailable; it only checks whether iptables-legacy
    // starts at all.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        auto r = run_command({"iptables-legacy", "--version"});
        if (r.status != 0) return "iptables-legacy does not run: " + r.output;
        return std::nullopt;
    }();
    return why;
}

// Example: pid 1234, the third namespace of the process and tag srv give wdr-1234-2-srv.
NetNamespace::NetNamespace(const std::string& tag)
    : name_(std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(next_number++) + "-" + tag) {
    auto added = run_command({"ip", "netns", "add", name_});
    if (added.status != 0) {
        ADD_FAILURE() << "ip netns add " << name_ << ": " << added.output;
        return;
    }
    // This descriptor refers to the namespace itself: start passes it to setns, and ok() is just
    // whether it is open.
    fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "open /run/netns/" << name_ << ": " << std::strerror(errno);
        // Deleted here because fd_ stays -1, so the destructor would skip this namespace.
        run_command({"ip", "netns", "delete", name_});
        return;
    }
    // A new namespace's loopback starts down; a failure here is reported but does not clear ok().
    ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
    // Nothing to undo after a failed construction: either no namespace was added, or it was
    // deleted already.
    if (fd_ < 0) return;
    ::close(fd_);
    run_command({"ip", "netns", "delete", name_});
}

// -n NAME makes ip act on the namespace without moving any thread into it; nothing is reported
// here, which suits callers that expect a non-zero status.
CommandResult NetNamespace::ip_result(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
    auto r = ip_result(args);
    if (r.status != 0) ADD_FAILURE() << "ip -n " << name_ << " " << joined(args) << ": " << r.output;
    return r.status == 0;
}

CommandResult NetNamespace::tc_result(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tc", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

bool NetNamespace::tc(const std::vector<std::string>& args) const {
    auto r = tc_result(args);
    if (r.status != 0) ADD_FAILURE() << "tc -n " << name_ << " " << joined(args) << ": " << r.output;
    return r.status == 0;
}

// ip netns exec runs argv inside the namespace, so the status and output are those of argv, or of
// ip itself when it cannot enter.
bool NetNamespace::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = run_command(full);
    if (r.status != 0) ADD_FAILURE() << "in " << name_ << ": " << joined(argv) << ": " << r.output;
    return r.status == 0;
}

bool NetNamespace::set_up(const std::string& ifname, bool up) const {
    return ip({"link", "set", "dev", ifname, up ? "up" : "down"});
}

// Polls the interface list every 200 ms, for at most 20 s, on a thread inside the namespace so
// that the enumeration is of this namespace.
bool NetNamespace::wait_until_settled(const std::vector<std::string>& names) const {
    using Clock = std::chrono::steady_clock;
    bool settled = false;
    run([&] {
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        std::optional<std::vector<NetInterface>> last;
        while (!settled && Clock::now() < give_up) {
            // A failed enumeration neither settles nor replaces last, so a single failure cannot
            // form a stable pair.
            auto now = usable_interfaces();
            // Settling needs two successful enumerations in a row that compare equal and contain
            // every name given; with no names, agreement alone is enough. Example: lo and a0
            // listed, then listed unchanged 200 ms later, ends the wait on the second round.
            settled =
                now && last && *now == *last && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                    return std::any_of(now->begin(), now->end(), [&](const NetInterface& i) { return i.name == n; });
                });
            if (now) last = std::move(*now);
            // No sleep once settled, so success returns without a final 200 ms delay.
            if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    if (!settled) ADD_FAILURE() << "the links of " << name_ << " never settled";
    return settled;
}

std::jthread NetNamespace::start(std::function<void()> fn) const {
    // fd and name are copied into the thread, so it reads no members of this object.
    const int fd = fd_;
    const std::string name = name_;
    return std::jthread([fd, name, fn = std::move(fn)] {
        // setns moves only the calling thread, so the new thread enters the namespace while the
        // test thread stays where it is; if setns fails, fn never runs.
        if (::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns into " << name << ": " << std::strerror(errno);
            return;
        }
        fn();
    });
}

// join waits for fn, which keeps the references captured by callers such as sysctl and counters
// valid.
void NetNamespace::run(const std::function<void()>& fn) const { start(fn).join(); }

bool NetNamespace::sysctl(const std::string& key, const std::string& value) const {
    // Example: net.ipv4.conf.all.rp_filter becomes /proc/sys/net/ipv4/conf/all/rp_filter; dots are
    // turned into slashes only after the /proc/sys/ prefix.
    std::string path = "/proc/sys/" + key;
    for (std::size_t i = std::strlen("/proc/sys/"); i < path.size(); ++i)
        if (path[i] == '.') path[i] = '/';
    bool written = false;
    // /proc/sys/net shows the namespace of the thread that opens it.
    run([&] {
        std::ofstream out(path);
        out << value << '\n';
        out.flush();
        // The flush makes a write the kernel refuses show in the stream state before it is tested.
        written = static_cast<bool>(out);
    });
    if (!written) ADD_FAILURE() << "sysctl " << key << "=" << value << " in " << name_;
    return written;
}

LinkCounters NetNamespace::counters(const std::string& ifname) const {
    LinkCounters c;
    bool found = false;
    run([&] {
        // thread-self rather than self: the file shows the namespace of the reading thread, which
        // run has placed in this namespace.
        std::ifstream in("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            // The two header lines of net/dev have no colon and are skipped.
            if (colon == std::string::npos) continue;
            auto name = line.substr(0, colon);
            // Interface names are padded with leading spaces, which are removed before comparing.
            name.erase(0, name.find_first_not_of(' '));
            if (name != ifname) continue;
            std::istringstream fields(line.substr(colon + 1));
            std::uint64_t v[16] = {};
            for (auto& x : v) fields >> x;
            // Each data line holds eight receive fields and then eight transmit fields, each group
            // starting with bytes and then packets. So v[0] and v[1] are received bytes and
            // packets, and v[8] and v[9] are sent bytes and packets.
            c = LinkCounters{v[0], v[8], v[1], v[9]};
            found = true;
        }
    });
    // An absent interface gives all-zero counters together with a failure.
    if (!found) ADD_FAILURE() << "no counters for " << ifname << " in " << name_;
    return c;
}

NetBed::NetBed() : server_(std::make_unique<NetNamespace>("srv")) {
    // Without a server namespace nothing else is configured and ok() stays false.
    if (!server_->ok()) return;
    // Done before any address is added, so none of them starts out tentative.
    skip_duplicate_address_detection(*server_);
    // Strict reverse-path filtering on every interface, present and future (the kernel uses
    // the larger of "all" and the interface's own value).
    server_->sysctl("net.ipv4.conf.all.rp_filter", "1");
    server_->sysctl("net.ipv4.conf.default.rp_filter", "1");
    // Full-length prefixes on loopback add no subnet route, so clients reach the service only
    // through their routes to the server.
    server_->ip({"addr", "add", service_v4().to_string() + "/32", "dev", "lo"});
    server_->ip({"-6", "addr", "add", service_v6().to_string() + "/128", "dev", "lo", "nodad"});
    // Blackhole routes discard matching packets silently, with no ICMP error, so clients see
    // timeouts rather than refusals.
    server_->ip({"route", "add", "blackhole", "10.77.254.0/24"});
    server_->ip({"-6", "route", "add", "blackhole", "fd77:fe::/64"});
}

NetBed::~NetBed() {
    // holder_ was built on *server_, so it goes first; clients go before the server namespace.
    holder_.reset();
    clients_.clear();
    server_.reset();
}

bool NetBed::ok() const { return server_ && server_->ok(); }

NetNamespace& NetBed::add_client(const std::string& tag) {
    // Held by unique_ptr so the returned reference stays valid as clients_ grows.
    clients_.push_back(std::make_unique<NetNamespace>(tag));
    auto& client = *clients_.back();
    // The reference is returned even when the namespace failed, so callers check ok().
    if (client.ok()) skip_duplicate_address_detection(client);
    return client;
}

NetNamespace* open_bed(std::optional<NetBed>& bed, const std::string& client_tag) {
    // emplace first destroys any bed already held in the optional.
    bed.emplace();
    if (!bed->ok()) return nullptr;
    NetNamespace& client = bed->add_client(client_tag);
    return client.ok() ? &client : nullptr;
}

namespace {

bool valid_link_number(int number) {
    if (number >= 1 && number <= 250) return true;
    ADD_FAILURE() << "link number out of range: " << number;
    return false;
}

// Addresses and (with a metric) default routes of the client end of a link.
bool configure_client_end(const NetNamespace& client, const BedLink& link, std::optional<int> default_metric) {
    // Each step runs only if every earlier one succeeded; after the first failure the rest are
    // skipped and false is returned.
    bool ok = client.ip({"addr", "add", link.client_v4.to_string() + "/24", "dev", link.client_if});
    // nodad makes the address usable at once, even where accept_dad was left on.
    ok = ok && client.ip({"-6", "addr", "add", link.client_v6.to_string() + "/64", "dev", link.client_if, "nodad"});
    ok = ok && client.set_up(link.client_if, true);
    // Without a metric no default route is added, and the client reaches only the link's own
    // subnet.
    if (ok && default_metric) {
        const auto metric = std::to_string(*default_metric);
        ok = client.ip(
            {"route", "add", "default", "via", link.server_v4.to_string(), "dev", link.client_if, "metric", metric});
        ok = ok && client.ip({"-6", "route", "add", "default", "via", link.server_v6.to_string(), "dev", link.client_if,
                              "metric", metric});
    }
    return ok;
}

BedLink link_addresses(int number, int host, std::string client_if, std::string server_if) {
    using boost::asio::ip::make_address_v4;
    using boost::asio::ip::make_address_v6;
    const auto k = std::to_string(number);
    const auto h = std::to_string(host);
    return BedLink{number,
                   std::move(client_if),
                   std::move(server_if),
                   make_address_v4("10.77." + k + "." + h),
                   make_address_v4("10.77." + k + ".1"),
                   make_address_v6("fd77:0:" + k + "::" + h),
                   make_address_v6("fd77:0:" + k + "::1")};
}

}  // namespace

std::optional<BedLink> NetBed::add_link(NetNamespace& client, int number, const std::string& client_if,
                                        std::optional<int> default_metric) {
    // An out-of-range number gives nullopt after a test failure, before any command runs.
    if (!valid_link_number(number)) return std::nullopt;
    const BedLink link = link_addresses(number, 2, client_if, "s" + std::to_string(number));
    // Made inside the client, the peer moved straight into the server: the host never sees it.
    bool ok =
        client.ip({"link", "add", client_if, "type", "veth", "peer", "name", link.server_if, "netns", server_->name()});
    ok = ok && server_->ip({"addr", "add", link.server_v4.to_string() + "/24", "dev", link.server_if});
    ok = ok && server_->ip({"-6", "addr", "add", link.server_v6.to_string() + "/64", "dev", link.server_if, "nodad"});
    ok = ok && server_->set_up(link.server_if, true);
    ok = ok && configure_client_end(client, link, default_metric);
    // Whatever was made before a failure stays in place until its namespace is deleted.
    if (!ok) return std::nullopt;
    return link;
}

std::vector<BedLink> NetBed::add_shared_links(NetNamespace& client, int number,
                                              const std::vector<std::pair<std::string, int>>& client_ifs) {
    // At most 200 client interfaces, so host numbers 2..201 stay within the address's last octet.
    if (!valid_link_number(number) || client_ifs.size() > 200) return {};
    const auto bridge = "b" + std::to_string(number);
    // Only the server fields of this entry are used: the bridge carries the gateway .1 and ::1
    // that every link of the number shares.
    const BedLink router = link_addresses(number, 1, "", bridge);
    bool ok = server_->ip({"link", "add", bridge, "type", "bridge"});
    ok = ok && server_->ip({"addr", "add", router.server_v4.to_string() + "/24", "dev", bridge});
    ok = ok && server_->ip({"-6", "addr", "add", router.server_v6.to_string() + "/64", "dev", bridge, "nodad"});
    ok = ok && server_->set_up(bridge, true);
    // Links of one subnet: each answers ARP and neighbour queries only for its own address,
    // so that traffic for an address comes back over that address's link.
    ok = ok && client.sysctl("net.ipv4.conf.all.arp_ignore", "1") &&
         client.sysctl("net.ipv4.conf.all.arp_announce", "2");
    std::vector<BedLink> links;
    for (std::size_t i = 0; ok && i < client_ifs.size(); ++i) {
        const auto& [name, metric] = client_ifs[i];
        BedLink link = link_addresses(number, static_cast<int>(i) + 2, name,
                                      "s" + std::to_string(number) + "x" + std::to_string(i));
        ok = client.ip({"link", "add", name, "type", "veth", "peer", "name", link.server_if, "netns", server_->name()});
        // Enslaving each server end to the bridge puts them all on one layer-2 segment, so every
        // client interface reaches the same gateway.
        ok = ok && server_->ip({"link", "set", "dev", link.server_if, "master", bridge});
        ok = ok && server_->set_up(link.server_if, true);
        ok = ok && configure_client_end(client, link, metric);
        links.push_back(std::move(link));
    }
    // Any failure drops the links collected so far and returns an empty vector; their interfaces
    // stay until the namespaces go.
    if (!ok) return {};
    return links;
}

bool NetBed::shape_to_client(const BedLink& link, std::uint64_t rate_bits_per_s) const {
    // A burst of at least one MTU-sized packet per tick; 50 ms of queue before drops.
    const auto burst = std::max<std::uint64_t>(rate_bits_per_s / 8 / 100, 16 * 1024);
    // replace rather than add, so shaping a link again changes its rate instead of failing.
    return server_->tc({"qdisc", "replace", "dev", link.server_if, "root", "tbf", "rate",
                        std::to_string(rate_bits_per_s) + "bit", "burst", std::to_string(burst), "latency", "50ms"});
}

bool NetBed::set_round_trips(const std::vector<std::pair<BedLink, std::chrono::milliseconds>>& links) {
    // holder_ stays set even when the DelayHolder below fails, so any second call also fails here.
    if (holder_) {
        ADD_FAILURE() << "round trips are set once";
        return false;
    }
    std::vector<DelayHolder::Queue> queues;
    // Each link's queue number is its link number (1..250), which fits the 16-bit queue id and
    // matches the NFQUEUE rule added below.
    for (const auto& [link, delay] : links) queues.push_back({static_cast<std::uint16_t>(link.number), delay});
    holder_ = std::make_unique<DelayHolder>(*server_, std::move(queues));
    if (!holder_->ok()) return false;
    // The kernel queues to user space through the xtables target (nftables' own queue
    // expression may be missing from it).
    bool ok = true;
    // One mangle PREROUTING rule per link sends what arrives on the server end into that link's
    // queue. The rules are added only after the holder reports ok, and the first failure stops the
    // rest.
    for (const auto& [link, delay] : links)
        ok = ok && server_->exec({"iptables-legacy", "-t", "mangle", "-A", "PREROUTING", "-i", link.server_if, "-j",
                                  "NFQUEUE", "--queue-num", std::to_string(link.number)});
    return ok;
}

bool NetBed::offloads_off(NetNamespace& client, const BedLink& link) const {
    const std::vector<std::string> off = {"tso", "off", "gso", "off", "gro", "off"};
    auto command = [&](const std::string& ifname) {
        std::vector<std::string> argv = {"ethtool", "-K", ifname};
        argv.insert(argv.end(), off.begin(), off.end());
        return argv;
    };
    // The client end is changed only if the server end succeeded.
    return server_->exec(command(link.server_if)) && client.exec(command(link.client_if));
}

bool NetBed::set_fault(const BedLink& link, LinkFault fault, bool on, double loss) const {
    // down needs no iptables: it takes the server's end down while the fault is on and brings it
    // back up when the fault ends.
    if (fault == LinkFault::down) return server_->set_up(link.server_if, !on);
    // -A appends the rule and -D deletes a matching one, which is why ending a fault that is not
    // on fails.
    const std::string op = on ? "-A" : "-D";
    auto rule = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = {"iptables-legacy", op};
        argv.insert(argv.end(), tail.begin(), tail.end());
        return server_->exec(argv);
    };
    switch (fault) {
        case LinkFault::resets:
            // Rules go into the filter table, since no -t is given, on the server's INPUT chain,
            // so they match only traffic addressed to the server itself.
            return rule({"INPUT", "-i", link.server_if, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
        case LinkFault::black_hole: return rule({"INPUT", "-i", link.server_if, "-j", "DROP"});
        case LinkFault::loss: {
            // std::to_string prints six decimals, so the default 0.02 becomes "0.020000".
            const std::string p = std::to_string(loss);
            // Loss applies both ways with the same probability: INPUT for what the client sends,
            // OUTPUT for what the server sends over the link.
            return rule({"INPUT", "-i", link.server_if, "-m", "statistic", "--mode", "random", "--probability", p, "-j",
                         "DROP"}) &&
                   rule({"OUTPUT", "-o", link.server_if, "-m", "statistic", "--mode", "random", "--probability", p,
                         "-j", "DROP"});
        }
        // down has already returned above; this case only keeps the switch complete.
        case LinkFault::down: break;
    }
    return false;
}

boost::asio::ip::address_v4 NetBed::service_v4() { return boost::asio::ip::make_address_v4("10.77.255.1"); }
boost::asio::ip::address_v6 NetBed::service_v6() { return boost::asio::ip::make_address_v6("fd77:ff::1"); }
boost::asio::ip::address_v4 NetBed::black_hole_v4() { return boost::asio::ip::make_address_v4("10.77.254.1"); }
boost::asio::ip::address_v6 NetBed::black_hole_v6() { return boost::asio::ip::make_address_v6("fd77:fe::1"); }

}  // namespace wendaro::test
