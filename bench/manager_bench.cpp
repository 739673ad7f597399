// The manager's costs at a long list: one save of 10,000 items, one add and one list there.
#include "engine/manager.hpp"

#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <thread>

namespace wendaro {
namespace {

namespace asio = boost::asio;

// Items written to the state file, numbered 1 to 10,000.
constexpr int list_length = 10'000;

// A manager on a runtime of its own whose list holds `list_length` paused downloads, so
// nothing starts; no network is touched (the routes are a fixed empty list).
class LongList {
public:
    // Members are built in declaration order: dir_, io_, work_, then runner_. So io_ exists before
    // the thread runs it, and the work guard keeps io_.run() from returning while no work is
    // queued.
    LongList() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
        // next_id is 10,001, one past the highest written id.
        std::string text = R"({"next_id": )" + std::to_string(list_length + 1) + R"(, "items": [)";
        for (int i = 1; i <= list_length; ++i) {
            if (i > 1) text += ',';
            text +=
                R"({"id": )" + std::to_string(i) + R"(, "urls": ["https://127.0.0.1/files/archive-)" +
                std::to_string(i) +
                R"(.tar.gz", "https://127.0.0.1/mirror/archive.tar.gz"], "dir": "/home/user/Downloads", "headers": [["Referer", "https://127.0.0.1/"]], "status": "paused", "done": 123456789, "size": 987654321, "added_at": 1700000000, "shown_name": "archive-)" +
                std::to_string(i) + R"(.tar.gz"})";
        }
        text += "]}";
        std::filesystem::create_directories(dir_ / "state");
        test::write_file(dir_ / "state" / "downloads.json", text);
        // The sender is held in routes_tx_ for the LongList's life; start_routes hands out only
        // the receiver.
        auto [tx, rx] = make_watch<std::vector<Route>>(std::vector<Route>{});
        routes_tx_.emplace(std::move(tx));
        ManagerParts parts;
        // Any job the manager starts ends at once as Paused, with no network.
        parts.run_download = [](Job, DownloadOptions, RoutesReceiver, WatchReceiver<JobControl>,
                                ProgressSink) -> asio::awaitable<Result<Outcome, EngineError>> {
            co_return Outcome{Paused{}};
        };
        parts.start_routes = [rx = std::move(rx)](std::shared_ptr<NetworkLimiters>, WatchReceiver<Networks>) {
            return rx;
        };
        // Manager::load reads the downloads.json written above from dir_/state.
        manager_ = *Manager::load(io_.get_executor(), dir_ / "state", dir_ / "downloads", std::move(parts));
    }
    // The manager goes first, while the runtime still runs. Then the guard is dropped and io_
    // stopped, so run() returns and join() can finish.
    ~LongList() {
        manager_.reset();
        work_.reset();
        io_.stop();
        runner_.join();
    }
    Manager& manager() { return *manager_; }

private:
    test::TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::optional<WatchSender<std::vector<Route>>> routes_tx_;
    std::shared_ptr<Manager> manager_;
};

void BM_SaveTenThousand(benchmark::State& state) {
    LongList list;
    // Each iteration saves the same 10,000 items; nothing changes between saves.
    for (auto _ : state) list.manager().save();
    state.SetLabel("items=" + std::to_string(list_length));
}
BENCHMARK(BM_SaveTenThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

// Each add also saves the whole list, as every change does.
void BM_AddAtTenThousand(benchmark::State& state) {
    LongList list;
    NewDownload n;
    n.urls = {"https://127.0.0.1/files/new.iso"};
    n.paused = true;
    // Each add lengthens the list, so over 20 iterations it grows from 10,000 to 10,020 items.
    for (auto _ : state) benchmark::DoNotOptimize(list.manager().add(n));
}
BENCHMARK(BM_AddAtTenThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListTenThousand(benchmark::State& state) {
    LongList list;
    // DoNotOptimize keeps the returned list from being discarded unused.
    for (auto _ : state) benchmark::DoNotOptimize(list.manager().list());
}
BENCHMARK(BM_ListTenThousand)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace wendaro

BENCHMARK_MAIN();
