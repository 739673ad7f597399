// One file over three networks at once: a client namespace joined to a server namespace by
// three veth links shaped to 40, 25 and 10 Mbit/s, each with a round-trip time of its own
// (30, 80 and 150 ms by default: what the server receives over a link is held that long) and
// with segmentation offloads off, so that segments travel wire-sized as over real links.
// nginx in the server namespace serves the file from a tmpfs; `wendaro-dev download` (auto
// mode: one route per client interface) and aria2c --multiple-interface (the client gets one
// routing table per link address, so its address-bound sockets leave through their own link)
// fetch it in turn, each as its own process inside the client namespace, and each result is
// checked against the file's SHA-256.
//
// BM_ThreeNetworks, once for each congestion control of the server's connections: per tool
// the total rate as a share of the sum of the link rates and of what TCP payload can carry
// over them, and CPU seconds (user + system of the process) per GiB; then the Wendaro /
// aria2c ratios, all medians over the runs.
//
// BM_BlackholedNetworks: every link but the first black-holed from the start; Wendaro over all
// of them against aria2c bound to the working link alone, and the ratio of their times.
//
// BM_FaultedNetwork: one run of each tool per fault of one link, made in the server's
// namespace 10 s after the tool started: the link taken down for 15 s (its client end loses
// the carrier), black-holed for 20 s, 2 % of its packets lost each way for 20 s, every TCP
// segment from the client answered with a reset for 10 s. Per run: the time, whether the file
// is right, and how long after the fault's end the link had carried 1 MiB again (its client
// interface's counters, sampled every 100 ms), which must be within 20 s.
//
// Options (environment): MULTINET_MIB (64 for BM_ThreeNetworks, 512 for BM_FaultedNetwork)
// file size; MULTINET_RTT_MS ("30,80,150"; "0" for none); MULTINET_OFFLOADS ("off"; "on"
// keeps the veth defaults); MULTINET_LIMIT_RATE (nginx limit_rate per connection, such as
// "256k"; none by default); MULTINET_RUNS (3; faults: 1); MULTINET_WENDARO_ARGS (more
// arguments for wendaro-dev download, such as --progress); MULTINET_TRACE (a file that gets
// Wendaro's output); MULTINET_ARIA2C ("no" runs Wendaro alone, to look at it);
// MULTINET_SERVER_CC ("cubic,bbr") the congestion controls of the server's connections, whatever
// the host's default is, each measured in turn (with bbr the senders drain their queues for
// about 0.2 s every 10 s to measure the round trip, on every link at once); MULTINET_FAULTS
// ("down,blackhole,loss,resets") and MULTINET_FAULT_LINK (2: the 25 Mbit/s link) for
// BM_FaultedNetwork, whose server runs the first of MULTINET_SERVER_CC; WENDARO_DEV (the
// tool's path, set by bench/multinet.sh). Needs root, nginx, aria2c, iptables and ethtool.
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace wendaro;
namespace fs = std::filesystem;

const std::vector<std::uint64_t> link_bits = {40'000'000, 25'000'000, 10'000'000};

// The shapers count whole Ethernet frames. A full TCP segment on a 1500-byte MTU carries 1448
// payload bytes (timestamps on) in a 1514-byte frame, so no download can carry more than this
// share of a link's rate as file bytes.
constexpr double payload_ceiling = 1448.0 / 1514.0;

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : fallback;
}

std::vector<std::string> words(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string w;
    while (std::getline(in, w, sep))
        if (!w.empty()) out.push_back(w);
    return out;
}

double link_sum_bytes_per_s() {
    double sum = 0;
    for (auto b : link_bits) sum += static_cast<double>(b) / 8.0;
    return sum;
}

struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    int status = -1;
};

// Runs argv with its output thrown away (or appended to `output`) and a time-out; wall time and the CPU time of the
// process (and of the children it waited for) from wait4.
Measured measure(const std::vector<std::string>& argv, std::chrono::seconds timeout, const std::string& output = "") {
    Measured m;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return m;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
        if (got == pid) break;
        if (std::chrono::steady_clock::now() - t0 > timeout) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    m.cpu_s = secs(usage.ru_utime) + secs(usage.ru_stime);
    m.status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return m;
}

std::string sha256_of(const fs::path& p) {
    auto r = test::run_command({"sha256sum", p.string()});
    return r.status == 0 ? r.output.substr(0, 64) : "";
}

// A tmpfs of its own for the served file and the results, so that disks play no part.
struct Tmpfs {
    test::TempDir dir;
    bool mounted = false;
    explicit Tmpfs(std::uint64_t mib) {
        mounted = test::run_command({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m,mode=0755",
                                     "wendaro-multinet", dir.path().string()})
                      .status == 0;
    }
    ~Tmpfs() {
        if (mounted) test::run_command({"umount", "-l", dir.path().string()});
    }
    fs::path path() const { return dir.path(); }
};

struct Nginx {
    pid_t pid = -1;
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    bool start(const test::NetNamespace& ns, const fs::path& root, const fs::path& www, const std::string& limit_rate) {
        fs::create_directories(root / "logs");
        fs::create_directories(root / "tmp");
        std::ofstream conf(root / "nginx.conf");
        conf << "worker_processes 4;\ndaemon off;\npid " << (root / "nginx.pid").string() << ";\n"
             << "error_log " << (root / "logs/error.log").string() << " warn;\nuser nobody nogroup;\n"
             << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n  default_type application/octet-stream;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << t << "_temp_path " << (root / "tmp" / t).string() << ";\n";
        conf << "  server {\n    listen " << test::NetBed::service_v4().to_string() << ":80;\n    root " << www.string()
             << ";\n";
        if (!limit_rate.empty()) conf << "    limit_rate " << limit_rate << ";\n";
        conf << "  }\n}\n";
        conf.close();
        const std::vector<std::string> argv = {
            "ip", "netns", "exec", ns.name(), "nginx", "-p", root.string(), "-c", (root / "nginx.conf").string()};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0;
    }
};

struct Bed {
    test::NetBed bed;
    test::NetNamespace* client = nullptr;
    std::vector<test::BedLink> links;

    bool build(const std::vector<std::chrono::milliseconds>& rtts, bool offloads_off) {
        if (!bed.ok()) return false;
        client = &bed.add_client("bench");
        std::vector<std::pair<test::BedLink, std::chrono::milliseconds>> delayed;
        for (std::size_t i = 0; i < link_bits.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            auto link = bed.add_link(*client, n, "n" + std::to_string(n), 100 * n);
            if (!link || !bed.shape_to_client(*link, link_bits[i])) return false;
            if (offloads_off && !bed.offloads_off(*client, *link)) return false;
            // Source-address routing for programs that bind an address, not an interface.
            const std::string table = std::to_string(100 + n);
            const std::string addr = link->client_v4.to_string();
            if (!client->ip({"rule", "add", "from", addr, "table", table})) return false;
            if (!client->ip({"route", "add", "default", "via", link->server_v4.to_string(), "dev", link->client_if,
                             "table", table}))
                return false;
            if (i < rtts.size() && rtts[i].count() > 0) delayed.emplace_back(*link, rtts[i]);
            links.push_back(*link);
        }
        return delayed.empty() || bed.set_round_trips(delayed);
    }
};

// Adds a congestion control to the host's allowed list while it lives, when it is missing.
struct AllowedControl {
    static constexpr const char* path = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
    std::string before;
    explicit AllowedControl(const std::string& cc) {
        before = test::read_file(path);
        while (!before.empty() && before.back() == '\n') before.pop_back();
        for (const auto& w : words(before, ' '))
            if (w == cc) {
                before.clear();
                return;
            }
        std::ofstream(path) << before << ' ' << cc << '\n';
    }
    ~AllowedControl() {
        if (!before.empty()) std::ofstream(path) << before << '\n';
    }
    AllowedControl(const AllowedControl&) = delete;
    AllowedControl& operator=(const AllowedControl&) = delete;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() { return words(test::read_file("/proc/loadavg"), ' ')[0]; }

// Everything both benchmarks run in: the bed, the served file on a tmpfs, nginx answering.
struct Stage {
    std::uint64_t file_size = 0;
    std::vector<std::chrono::milliseconds> rtts;
    bool offloads_off = true;
    std::string limit_rate;
    Bed bed;
    std::unique_ptr<Tmpfs> tmpfs;
    fs::path out;
    std::string expected;
    Nginx nginx;
    std::string url;
    std::string addrs;
    std::string wendaro_dev;
    std::vector<std::string> extra;
    std::string trace;
    std::unique_ptr<AllowedControl> allowed;

    // Empty when the stage stands; else why not.
    std::string build(std::uint64_t default_mib) {
        if (auto why = test::netns_unavailable()) return "network namespaces are not available: " + *why;
        wendaro_dev = env_or("WENDARO_DEV", "");
        if (wendaro_dev.empty()) return "WENDARO_DEV must name the wendaro-dev binary (bench/multinet.sh sets it)";
        const std::uint64_t mib = std::stoull(env_or("MULTINET_MIB", std::to_string(default_mib)));
        file_size = mib << 20;
        for (const auto& w : words(env_or("MULTINET_RTT_MS", "30,80,150"), ',')) rtts.emplace_back(std::stoll(w));
        offloads_off = env_or("MULTINET_OFFLOADS", "off") != "on";
        limit_rate = env_or("MULTINET_LIMIT_RATE", "");
        extra = words(env_or("MULTINET_WENDARO_ARGS", ""), ' ');
        trace = env_or("MULTINET_TRACE", "");
        if (!bed.build(rtts, offloads_off)) return "the namespace bed could not be built";
        tmpfs = std::make_unique<Tmpfs>(mib * 3 + 64);
        if (!tmpfs->mounted) return "could not mount a tmpfs";
        const fs::path www = tmpfs->path() / "www";
        out = tmpfs->path() / "out";
        fs::create_directories(www);
        fs::create_directories(out);
        {
            const auto content = test::Content::seeded(file_size, 17);
            std::ofstream f(www / "f.bin", std::ios::binary);
            std::string piece(1 << 20, '\0');
            for (std::uint64_t at = 0; at < file_size; at += piece.size()) {
                content.read(at, std::span<char>(piece.data(), piece.size()));
                f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
        }
        fs::permissions(www / "f.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        expected = sha256_of(www / "f.bin");
        if (!nginx.start(bed.bed.server(), tmpfs->path() / "nginx", www, limit_rate)) return "nginx did not start";
        url = "http://" + test::NetBed::service_v4().to_string() + "/f.bin";
        const std::string ns = bed.client->name();
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = test::run_command({"ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", "-r", "0-0", url})
                     .status == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) return "nginx does not answer";
        for (const auto& l : bed.links) addrs += (addrs.empty() ? "" : ",") + l.client_v4.to_string();
        return "";
    }

    // The server's connections accepted from now on use `cc`: an accepted connection takes the
    // namespace's default, not the listener's. A namespace may only choose among the host's
    // allowed controls: the choice is allowed for the time of the stage.
    bool set_control(const std::string& cc) {
        allowed.reset();
        allowed = std::make_unique<AllowedControl>(cc);
        return bed.bed.server().exec({"sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=" + cc});
    }

    std::chrono::seconds timeout() const {
        return std::chrono::seconds(60 + 4 * file_size / static_cast<std::uint64_t>(link_sum_bytes_per_s()));
    }

    void describe(const std::string& what) const {
        std::fprintf(stderr, "machine: %u cores, load average %s; %llu MiB, round trips %s ms, offloads %s%s; %s\n",
                     std::thread::hardware_concurrency(), load_average().c_str(),
                     static_cast<unsigned long long>(file_size >> 20), env_or("MULTINET_RTT_MS", "30,80,150").c_str(),
                     offloads_off ? "off" : "on", limit_rate.empty() ? "" : (", limit_rate " + limit_rate).c_str(),
                     what.c_str());
    }

    // One tool's run, started from a thread inside the client namespace, which the process
    // inherits (`ip netns exec` would add its own start-up to both tools' times); true when the
    // file is right. The result is removed.
    bool run(const std::vector<std::string>& argv, Measured& m, const std::string& output = "") {
        bed.client->run([&] { m = measure(argv, timeout(), output); });
        const bool right = m.status == 0 && sha256_of(out / "f.bin") == expected;
        fs::remove_all(out);
        fs::create_directories(out);
        return right;
    }
    bool run_wendaro(Measured& m) {
        std::vector<std::string> w = {wendaro_dev, "download", url,          "--dir", out.string(),
                                      "--name",    "f.bin",    "--networks", "auto"};
        w.insert(w.end(), extra.begin(), extra.end());
        return run(w, m, trace);
    }
    // `tries`: aria2c's --max-tries (0 for no end: a fault must not end its download).
    // `interfaces`: the addresses it binds to, all links' by default.
    bool run_aria2c(Measured& m, int tries = 1, const std::string& interfaces = "") {
        return run({"aria2c", "--quiet=true", "--multiple-interface=" + (interfaces.empty() ? addrs : interfaces),
                    "-x16", "-s16", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
                    "--max-tries=" + std::to_string(tries), "-d", out.string(), "-o", "f.bin", url},
                   m);
    }
};

void BM_ThreeNetworks(benchmark::State& state) {
    Stage stage;
    if (auto why = stage.build(64); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int runs = std::max(1, std::stoi(env_or("MULTINET_RUNS", "3")));
    const bool with_aria2c = env_or("MULTINET_ARIA2C", "yes") != "no";
    const double sum = link_sum_bytes_per_s();
    const double gib = static_cast<double>(stage.file_size) / (1ull << 30);
    const double size = static_cast<double>(stage.file_size);
    for (auto _ : state) {
        for (const std::string& cc : words(env_or("MULTINET_SERVER_CC", "cubic,bbr"), ',')) {
            if (!stage.set_control(cc)) {
                state.SkipWithError(("the server's congestion control cannot be set to " + cc).c_str());
                return;
            }
            stage.describe("server congestion control " + cc);
            std::vector<double> w_ratio, a_ratio, w_cpu, a_cpu;
            for (int run = 0; run < runs; ++run) {
                Measured wm, am;
                const bool w_ok = stage.run_wendaro(wm);
                const bool a_ok = !with_aria2c || stage.run_aria2c(am);
                std::fprintf(stderr,
                             "%s run %d: wendaro %6.2f s %.3f of the link sum, %6.2f CPU s/GiB%s; aria2c %6.2f s "
                             "%.3f, %6.2f CPU s/GiB%s (load %s)\n",
                             cc.c_str(), run + 1, wm.wall_s, size / wm.wall_s / sum, wm.cpu_s / gib,
                             w_ok ? "" : " FAILED", am.wall_s, size / am.wall_s / sum, am.cpu_s / gib,
                             a_ok ? "" : " FAILED", load_average().c_str());
                if (!w_ok || !a_ok) {
                    state.SkipWithError("a download failed");
                    return;
                }
                w_ratio.push_back(size / wm.wall_s / sum);
                a_ratio.push_back(size / am.wall_s / sum);
                w_cpu.push_back(wm.cpu_s / gib);
                a_cpu.push_back(am.cpu_s / gib);
            }
            const double wr = median(w_ratio), ar = median(a_ratio), wc = median(w_cpu), ac = median(a_cpu);
            std::fprintf(stderr,
                         "%s medians of %d: wendaro %.3f of the link sum (%.3f of the payload ceiling), %.2f CPU "
                         "s/GiB; aria2c %.3f (%.3f), %.2f CPU s/GiB; wendaro/aria2c CPU per GiB %.2fx\n",
                         cc.c_str(), runs, wr, wr / payload_ceiling, wc, ar, ar / payload_ceiling, ac,
                         ac > 0 ? wc / ac : 0.0);
            state.counters[cc + "_wendaro_ratio"] = wr;
            state.counters[cc + "_aria2c_ratio"] = ar;
            state.counters[cc + "_wendaro_of_ceiling"] = wr / payload_ceiling;
            state.counters[cc + "_aria2c_of_ceiling"] = ar / payload_ceiling;
            state.counters[cc + "_wendaro_cpu_s_per_gib"] = wc;
            state.counters[cc + "_aria2c_cpu_s_per_gib"] = ac;
            state.counters[cc + "_cpu_ratio"] = ac > 0 ? wc / ac : 0.0;
        }
    }
}
BENCHMARK(BM_ThreeNetworks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Builds the bed with a file of DEFAULT_MIB (Stage::build) and gives the server the first
// congestion control of MULTINET_SERVER_CC, which it names in `cc`; false, with the benchmark
// skipped and the reason, when either cannot be done.
bool stage_with_first_control(benchmark::State& state, Stage& stage, std::uint64_t default_mib, std::string& cc) {
    if (auto why = test::iptables_unavailable()) {
        state.SkipWithError(why->c_str());
        return false;
    }
    if (auto why = stage.build(default_mib); !why.empty()) {
        state.SkipWithError(why.c_str());
        return false;
    }
    cc = words(env_or("MULTINET_SERVER_CC", "cubic,bbr"), ',').at(0);
    if (!stage.set_control(cc)) {
        state.SkipWithError(("the server's congestion control cannot be set to " + cc).c_str());
        return false;
    }
    return true;
}

// Every link but the first swallows all it is sent, from before the start to the end: Wendaro
// over all three links against aria2c bound to the working one alone, which is what a download
// takes that loses nothing to the dead links. Per run both times and their ratio, which should
// stay within 1.1.
void BM_BlackholedNetworks(benchmark::State& state) {
    Stage stage;
    std::string cc;
    if (!stage_with_first_control(state, stage, 64, cc)) return;
    const int runs = std::max(1, std::stoi(env_or("MULTINET_RUNS", "3")));
    const test::BedLink working = stage.bed.links.at(0);
    stage.describe("server congestion control " + cc + ", every link but " + working.client_if + " black-holed");
    for (std::size_t i = 1; i < stage.bed.links.size(); ++i) {
        if (!stage.bed.bed.set_fault(stage.bed.links[i], test::LinkFault::black_hole, true)) {
            state.SkipWithError("the black holes could not be made");
            return;
        }
    }
    std::vector<double> w_times, a_times, ratios;
    bool all_right = true;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            Measured wm, am;
            const bool w_ok = stage.run_wendaro(wm);
            const bool a_ok = stage.run_aria2c(am, 1, working.client_v4.to_string());
            const double ratio = am.wall_s > 0 ? wm.wall_s / am.wall_s : 0.0;
            std::fprintf(stderr,
                         "run %d: wendaro on every link %6.2f s%s; aria2c on the working link %6.2f s%s; %.2fx "
                         "(load %s)\n",
                         run + 1, wm.wall_s, w_ok ? "" : " FAILED", am.wall_s, a_ok ? "" : " FAILED", ratio,
                         load_average().c_str());
            all_right = all_right && w_ok && a_ok;
            w_times.push_back(wm.wall_s);
            a_times.push_back(am.wall_s);
            ratios.push_back(ratio);
        }
    }
    for (std::size_t i = 1; i < stage.bed.links.size(); ++i)
        stage.bed.bed.set_fault(stage.bed.links[i], test::LinkFault::black_hole, false);
    std::fprintf(stderr, "medians of %d: wendaro %.2f s, aria2c on the working link %.2f s, wendaro/aria2c %.2fx\n",
                 runs, median(w_times), median(a_times), median(ratios));
    state.counters["wendaro_s"] = median(w_times);
    state.counters["aria2c_working_link_s"] = median(a_times);
    state.counters["ratio"] = median(ratios);
    if (!all_right) state.SkipWithError("a download failed");
}
BENCHMARK(BM_BlackholedNetworks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct FaultPlan {
    std::string name;
    test::LinkFault fault;
    std::chrono::seconds length;
};

std::optional<FaultPlan> fault_named(const std::string& name) {
    using namespace std::chrono_literals;
    if (name == "down") return FaultPlan{name, test::LinkFault::down, 15s};
    if (name == "blackhole") return FaultPlan{name, test::LinkFault::black_hole, 20s};
    if (name == "loss") return FaultPlan{name, test::LinkFault::loss, 20s};
    if (name == "resets") return FaultPlan{name, test::LinkFault::resets, 10s};
    return std::nullopt;
}

// What one faulted run saw of the faulted link.
struct FaultSeen {
    bool made = false;                   // the fault was made and ended while the tool ran
    std::optional<double> back_after_s;  // from the fault's end to 1 MiB more on the link
};

// Makes the fault on `link` 10 s after the start, for its length, while `running` holds; then
// follows the link's received bytes until it has carried 1 MiB since the fault's end.
FaultSeen run_fault(Stage& stage, const test::BedLink& link, const FaultPlan& plan, const std::atomic<bool>& running) {
    using clock = std::chrono::steady_clock;
    constexpr std::uint64_t again = 1 << 20;
    constexpr auto step = std::chrono::milliseconds(100);
    FaultSeen seen;
    auto rx = [&] { return stage.bed.client->counters(link.client_if).rx_bytes; };
    auto sleep_while_running = [&](clock::duration d) {
        const auto until = clock::now() + d;
        while (running && clock::now() < until) std::this_thread::sleep_for(step);
        return running.load();
    };
    if (!sleep_while_running(std::chrono::seconds(10))) return seen;
    if (!stage.bed.bed.set_fault(link, plan.fault, true)) return seen;
    const bool lasted = sleep_while_running(plan.length);
    stage.bed.bed.set_fault(link, plan.fault, false);
    if (!lasted) return seen;
    seen.made = true;
    const auto cleared = clock::now();
    const std::uint64_t at_clear = rx();
    while (running) {
        if (rx() >= at_clear + again) {
            seen.back_after_s = std::chrono::duration<double>(clock::now() - cleared).count();
            break;
        }
        std::this_thread::sleep_for(step);
    }
    return seen;
}

void BM_FaultedNetwork(benchmark::State& state) {
    Stage stage;
    std::string cc;
    if (!stage_with_first_control(state, stage, 512, cc)) return;
    std::vector<FaultPlan> plans;
    for (const auto& name : words(env_or("MULTINET_FAULTS", "down,blackhole,loss,resets"), ',')) {
        auto plan = fault_named(name);
        if (!plan) {
            state.SkipWithError(("unknown fault " + name).c_str());
            return;
        }
        plans.push_back(*plan);
    }
    const std::size_t link_number = std::stoul(env_or("MULTINET_FAULT_LINK", "2"));
    if (link_number < 1 || link_number > stage.bed.links.size()) {
        state.SkipWithError("MULTINET_FAULT_LINK names no link");
        return;
    }
    const test::BedLink link = stage.bed.links[link_number - 1];
    const int runs = std::max(1, std::stoi(env_or("MULTINET_RUNS", "1")));
    const bool with_aria2c = env_or("MULTINET_ARIA2C", "yes") != "no";
    stage.describe("server congestion control " + cc + ", faults on link " + link.client_if);
    bool all_right = true, all_back = true;
    for (auto _ : state) {
        for (const FaultPlan& plan : plans) {
            for (int run = 0; run < runs; ++run) {
                auto faulted = [&](const char* tool, auto&& run_tool) {
                    std::atomic<bool> running{true};
                    FaultSeen seen;
                    std::thread faults([&] { seen = run_fault(stage, link, plan, running); });
                    Measured m;
                    const bool right = run_tool(m);
                    running = false;
                    faults.join();
                    char back[64] = "never";
                    if (seen.back_after_s) std::snprintf(back, sizeof back, "%.1f s", *seen.back_after_s);
                    const bool in_time = seen.made && seen.back_after_s && *seen.back_after_s <= 20.0;
                    std::fprintf(
                        stderr,
                        "%s %lld s, run %d: %s %6.2f s%s, the link carried 1 MiB again %s after%s%s (load %s)\n",
                        plan.name.c_str(), static_cast<long long>(plan.length.count()), run + 1, tool, m.wall_s,
                        right ? "" : " FAILED", back, seen.made ? "" : " (the fault outlasted the run)",
                        in_time ? "" : " LATE", load_average().c_str());
                    all_right = all_right && right;
                    if (std::string_view(tool) == "wendaro") all_back = all_back && in_time;
                    state.counters[plan.name + "_" + tool + "_s"] = m.wall_s;
                    state.counters[plan.name + "_" + tool + "_back_s"] = seen.back_after_s.value_or(-1.0);
                };
                faulted("wendaro", [&](Measured& m) { return stage.run_wendaro(m); });
                if (with_aria2c) faulted("aria2c", [&](Measured& m) { return stage.run_aria2c(m, 0); });
            }
        }
    }
    std::fprintf(stderr, "every file %s; with wendaro every faulted link %s\n", all_right ? "right" : "NOT right",
                 all_back ? "carried bytes again within 20 s" : "was NOT back within 20 s");
    if (!all_right) state.SkipWithError("a download failed");
}
BENCHMARK(BM_FaultedNetwork)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
