// Many different files that share a handful of names, fetched through the manager into one
// folder, 16 at a time: bench/names.sh serves them with nginx on loopback and gives this
// program their list (NAMES_MANIFEST: one "link sha256" line per file). Each round adds every
// link, waits until none is queued or running, and checks every completed file's SHA-256
// against its source. Counters: completed, failed, mismatched (a completed file with another
// file's bytes), left_over (folder entries that are no download's file), names (distinct
// file names) and bytes per second over the round.
#include "engine/hash.hpp"
#include "engine/manager.hpp"
#include "engine/runtime.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wendaro {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Source {
    std::string link;
    std::string sha256;
};

std::vector<Source> read_manifest() {
    std::vector<Source> out;
    const char* path = std::getenv("NAMES_MANIFEST");
    if (!path) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Source s;
        if (words >> s.link >> s.sha256) out.push_back(std::move(s));
    }
    return out;
}

void BM_ManyFilesOfFewNames(benchmark::State& state) {
    const std::vector<Source> sources = read_manifest();
    if (sources.empty()) {
        state.SkipWithError("no NAMES_MANIFEST: run bench/names.sh");
        return;
    }
    double completed = 0, failed = 0, mismatched = 0, left_over = 0, names = 0, bytes = 0, seconds = 0;
    for (auto _ : state) {
        test::TempDir dir;
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::array<std::thread, 4> threads;
        for (auto& t : threads) t = std::thread([&io] { io.run(); });
        {
            ManagerParts parts;
            parts.start_routes = [](std::shared_ptr<NetworkLimiters> limiters, WatchReceiver<Networks>) {
                static std::vector<WatchSender<std::vector<Route>>> senders;  // alive for the program's run
                auto [tx, rx] = make_watch(std::vector<Route>{default_route(*limiters)});
                senders.push_back(std::move(tx));
                return rx;
            };
            auto manager = *Manager::load(io.get_executor(), dir / "state", dir / "out", std::move(parts));
            Settings settings = manager->get_settings();
            settings.max_concurrent = 16;
            (void)manager->set_settings(settings);
            std::map<std::uint64_t, const Source*> by_id;
            const auto started = std::chrono::steady_clock::now();
            for (const Source& s : sources) {
                NewDownload request;
                request.urls = {s.link};
                if (auto id = manager->add(request)) by_id[*id] = &s;
            }
            std::vector<ItemView> items;
            for (const auto end = started + 600s; std::chrono::steady_clock::now() < end;) {
                items = manager->list();
                if (std::none_of(items.begin(), items.end(), [](const ItemView& v) {
                        return v.status == Status::queued || v.status == Status::running;
                    }))
                    break;
                std::this_thread::sleep_for(20ms);
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::this_thread::sleep_for(200ms);  // the journals of the last completions go after their save
            std::set<std::string> files;
            for (const ItemView& v : items) {
                if (v.status != Status::completed || !v.path) {
                    ++failed;
                    continue;
                }
                ++completed;
                files.insert(v.path->filename().string());
                auto digest = hash_file(*v.path, HashAlgo::sha256);
                if (!digest || *digest != by_id.at(v.id)->sha256) ++mismatched;
                bytes += static_cast<double>(v.size.value_or(0));
            }
            names += static_cast<double>(files.size());
            for (const auto& e : fs::directory_iterator(dir / "out"))
                if (!files.count(e.path().filename().string())) ++left_over;
        }
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["downloads"] = static_cast<double>(sources.size());
    state.counters["completed"] = completed / rounds;
    state.counters["failed"] = failed / rounds;
    state.counters["mismatched"] = mismatched / rounds;
    state.counters["left_over"] = left_over / rounds;
    state.counters["names"] = names / rounds;
    state.counters["seconds"] = seconds / rounds;
    state.counters["bytes_per_second"] = seconds > 0 ? bytes / seconds : 0;
}
BENCHMARK(BM_ManyFilesOfFewNames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace wendaro

BENCHMARK_MAIN();
