// wendaro-dev download URL [MIRROR...] --dir DIR [...]: one download through the engine, with
// the options the manager would give it, the live routes of this machine and a control watch
// (SIGINT pauses and writes the journal). Prints snapshots as JSON lines with --progress and
// ends with one JSON summary line; exit 0 only when the download completed.
#include "engine/download.hpp"
#include "engine/hash.hpp"
#include "engine/item.hpp"
#include "engine/job.hpp"
#include "engine/routes.hpp"
#include "engine/runtime.hpp"
#include "engine/settings.hpp"
#include "platform/base/json.hpp"
#include "platform/base/url.hpp"
#include "platform/async/watch.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendaro::dev {
namespace {

namespace asio = boost::asio;

// Reads the whole text as a decimal unsigned 64-bit value. Empty text, a sign, trailing characters
// ("12x") or a value past 2^64-1 all give nullopt: from_chars reports the error, and the end check
// catches leftover text.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Splits at every separator and keeps empty pieces: "a,,b" gives {"a","","b"}, "a," gives
// {"a",""}, and "" gives {""}.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = text.find(sep, from);
        // A missing separator makes the length npos, which takes the rest of the text; otherwise
        // the length is the distance to the separator.
        out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// What parse collects from the arguments; anything not given keeps the default written here.
struct Command {
    std::vector<std::string> links;
    std::string dir;
    std::optional<std::string> name;
    std::optional<std::string> checksum;
    std::uint64_t connections = 32;
    // Handed unchanged to the one Limiter shared by the whole download.
    std::uint64_t limit = 0;
    // Runtime threads. One download's task and workers share one strand, so more threads
    // cannot run its work in parallel; they only hand it from one to another, and every hand-
    // over is a wake-up and a context switch.
    std::uint64_t threads = 1;
    Networks networks;
    // Name and bytes-per-second pairs from --network-limit, applied in the order given.
    std::vector<std::pair<std::string, std::uint64_t>> network_limits;
    bool progress = false;
};

// Walks the arguments once, in any order. Every argument not starting with "--" is a link: the
// first is the URL and the rest are mirrors. A flag without its value, a bad number, an unknown
// "--" flag, or no link or no --dir gives nullopt, which the caller turns into a usage error.
std::optional<Command> parse(const Args& args) {
    Command c;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i past the value it returns so the loop does not read that value again; gives
        // nullopt when the flag is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--progress") {
            c.progress = true;
        } else if (a == "--dir" || a == "--name" || a == "--checksum" || a == "--connections" || a == "--limit" ||
                   a == "--threads" || a == "--networks" || a == "--network-limit") {
            auto v = value();
            if (!v) return std::nullopt;
            if (a == "--dir") {
                c.dir = *v;
            } else if (a == "--name") {
                c.name = *v;
            } else if (a == "--checksum") {
                c.checksum = *v;
            } else if (a == "--connections") {
                auto n = number(*v);
                if (!n || *n == 0) return std::nullopt;
                c.connections = *n;
            } else if (a == "--threads") {
                auto n = number(*v);
                // Threads must be 1 to 64; zero connections is refused just above.
                if (!n || *n == 0 || *n > 64) return std::nullopt;
                c.threads = *n;
            } else if (a == "--limit") {
                auto n = number(*v);
                if (!n) return std::nullopt;
                c.limit = *n;
            } else if (a == "--networks") {
                if (*v == "auto") {
                    c.networks.mode = NetworkMode::automatic;
                } else if (*v == "system") {
                    c.networks.mode = NetworkMode::system;
                } else if (v->starts_with("only:")) {
                    c.networks.mode = NetworkMode::only;
                    // The list follows the five-character "only:" prefix; "only:" with nothing
                    // after it gives one empty name.
                    c.networks.names = split(std::string_view(*v).substr(5), ',');
                } else {
                    return std::nullopt;
                }
            } else {
                // Splits at the first '=': "eth0=500" gives ("eth0", 500). The name may be empty.
                // "eth0=1=2" fails because "1=2" is not a number.
                auto eq = v->find('=');
                if (eq == std::string::npos) return std::nullopt;
                auto n = number(std::string_view(*v).substr(eq + 1));
                if (!n) return std::nullopt;
                c.network_limits.emplace_back(v->substr(0, eq), *n);
            }
        } else if (a.starts_with("--")) {
            return std::nullopt;
        } else {
            c.links.push_back(a);
        }
    }
    if (c.links.empty() || c.dir.empty()) return std::nullopt;
    return c;
}

// Parses the arguments, then builds the Job, the limiters, the route watcher and the pause
// control. It runs the download coroutine on io across the requested threads and, once io stops,
// prints the summary. A parse error exits with 2.
int run_download_command(const Args& args) {
    auto command = parse(args);
    if (!command) return usage_error("download");

    Job job;
    for (const auto& link : command->links)
        if (auto url = parse_url(link)) job.urls.push_back(std::move(*url));
    // Made absolute against the current working directory.
    job.dir = std::filesystem::absolute(command->dir);
    job.file_name = command->name;
    if (command->checksum) {
        job.checksum = parse_checksum(*command->checksum);
        if (!job.checksum) return usage_error("download");
    }

    asio::io_context io;
    auto limiter = std::make_shared<Limiter>(command->limit);
    auto registry = std::make_shared<NetworkLimiters>();
    // Each network limit is set before start_routes receives the registry.
    for (const auto& [name, bps] : command->network_limits) network_limiter(*registry, name)->set_limit(bps);
    auto networks = make_watch(command->networks);
    auto routes = start_routes(io.get_executor(), registry, networks.second);
    // The first end is the sending side the SIGINT handler uses; the second end goes to
    // run_download.
    auto control = make_watch(JobControl::run);

    // SIGINT pauses: the download flushes, writes its journal and ends as paused.
    asio::signal_set signals(io, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // ec is set when the completion handler cancels the set at the end, and then nothing is
        // sent.
        if (!ec) control.first.send(JobControl::pause);
    });

    // The sink may be called from any of the io threads, so output and `last` are guarded by this
    // mutex.
    std::mutex out_mutex;
    // The last report that carries route figures (those of the main loop); the reports of
    // other phases (probing, waiting, verifying) carry none.
    std::optional<Snapshot> last;
    const bool progress = command->progress;
    ProgressSink sink = [&](Snapshot s) {
        std::lock_guard lock(out_mutex);
        if (progress) {
            // One line per report: {"snapshot":{...}}, in the form an item carries it.
            json::Writer w;
            w.begin_object();
            write_snapshot(w, s);
            w.end_object();
            std::cout << w.text() << '\n' << std::flush;
        }
        // Only reports with route figures replace `last`, so the summary uses the main loop's
        // figures even after a verifying report.
        if (!s.routes.empty()) last = std::move(s);
    };

    // The time covers the whole run, including probing and verifying.
    const auto started = std::chrono::steady_clock::now();
    // Stays empty unless the completion handler assigns it; the summary reports that case as "did
    // not finish".
    std::optional<Result<Outcome, EngineError>> result;
    asio::co_spawn(io,
                   run_download(std::move(job), options_for_job(command->connections, limiter, EngineRuntime::create()),
                                routes, control.second, sink),
                   [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                       if (e) {
                           // An exception from the coroutine becomes an http-kind EngineError with
                           // this fixed text.
                           result = EngineError::http("internal failure");
                       } else {
                           result = std::move(r);
                       }
                       // Cancelling the pending signal wait and stopping io makes every io.run
                       // return, including those on the extra threads.
                       signals.cancel();
                       io.stop();
                   });
    std::vector<std::thread> threads;
    // Starts threads-1 extra runners, and the main thread is the last one; with the default of 1,
    // no thread is started.
    for (std::uint64_t i = 1; i < command->threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    json::Writer w;
    w.begin_object().key("outcome");
    std::optional<std::string> path;
    std::uint64_t size = 0;
    std::optional<std::string> error;
    // A missing result or one holding an error both count as "failed".
    if (!result || !*result) {
        w.string("failed");
        error = result ? result->error().to_string() : std::string("did not finish");
    } else if (auto* done = std::get_if<Completed>(&**result)) {
        w.string("completed");
        path = done->path.string();
        size = done->size;
        // Nothing records the completion but this report: the journal goes now.
        if (!done->journal.empty()) remove_quietly(done->journal);
    } else if (std::holds_alternative<Paused>(**result)) {
        w.string("paused");
    } else {
        w.string("cancelled");
    }
    // For an outcome other than completed, the size is the byte count done in the last main-loop
    // report, or 0 without one.
    if (last && !path) size = last->done;
    w.key("path").string_or_null(path);
    w.key("size").unsigned_integer(size);
    w.key("seconds").floating(seconds);
    // For example, 25165824 bytes in 4 s gives 6291456 bytes/s; an elapsed time of zero gives 0.
    w.key("bytes_per_sec").floating(seconds > 0 ? static_cast<double>(size) / seconds : 0.0);
    w.key("routes").begin_array();
    if (last) {
        // Bytes per route from the last main-loop report; the array is empty without one.
        for (const auto& r : last->routes) {
            w.begin_object().key("id").string(r.id).key("bytes").unsigned_integer(r.bytes).end_object();
        }
    }
    w.end_array();
    w.key("error").string_or_null(error);
    w.end_object();
    std::cout << w.text() << '\n';
    // Paused, cancelled and failed all exit with 1, which keeps them apart from the usage-error
    // code 2.
    return result && *result && std::holds_alternative<Completed>(**result) ? 0 : 1;
}

WENDARO_DEV_COMMAND("download",
                    "download URL [MIRROR...] --dir DIR [--name NAME] [--checksum TEXT] [--connections N] "
                    "[--limit BYTES_PER_S] [--threads N] [--networks auto|system|only:NAME,NAME] "
                    "[--network-limit NAME=BYTES_PER_S] [--progress]   one download, JSON lines",
                    run_download_command);

}  // namespace
}  // namespace wendaro::dev
