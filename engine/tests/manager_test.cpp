#include "engine/manager.hpp"

#include "engine/journal.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/reports.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto patience = 10s;  // bound of every wait; a passing test never comes near it

// One job the scripted engine is running: it waits until the test finishes it.
struct ScriptedJob {
    Job job;
    DownloadOptions options;
    WatchReceiver<JobControl> control;
    ProgressSink sink;
    asio::steady_timer gate;
    std::optional<Result<Outcome, EngineError>> result;
    std::exception_ptr thrown;  // thrown instead of returning a result
};

// The stand-in for the transfer engine: records every start in order and ends a job when
// the test says so. The runtime has one thread, so a finish posted to it can never slip in
// between a job's registration and the start of its wait.
class ScriptedEngine {
public:
    RunDownload run_download() {
        return [this](Job job, DownloadOptions options, RoutesReceiver, WatchReceiver<JobControl> control,
                      ProgressSink sink) -> asio::awaitable<Result<Outcome, EngineError>> {
            auto executor = co_await asio::this_coro::executor;
            auto run = std::make_shared<ScriptedJob>(ScriptedJob{std::move(job),
                                                                 std::move(options),
                                                                 std::move(control),
                                                                 std::move(sink),
                                                                 asio::steady_timer(executor),
                                                                 {},
                                                                 {}});
            run->gate.expires_at(asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(mutex_);
                started_.push_back(run);
            }
            changed_.notify_all();
            co_await run->gate.async_wait(asio::as_tuple(asio::use_awaitable));
            if (run->thrown) std::rethrow_exception(run->thrown);
            co_return std::move(*run->result);
        };
    }

    // Waits until at least `n` jobs have started; false on time-out.
    bool wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return started_.size() >= n; });
    }
    std::size_t started_count() {
        std::lock_guard lock(mutex_);
        return started_.size();
    }
    std::shared_ptr<ScriptedJob> job(std::size_t i) {
        std::lock_guard lock(mutex_);
        return started_.at(i);
    }
    std::string first_link(std::size_t i) { return job(i)->job.urls.at(0).href(); }

    // Lets go of every job, so that their timers go with the runtime that owns them.
    void forget() {
        std::lock_guard lock(mutex_);
        started_.clear();
    }

    void finish(std::size_t i, Result<Outcome, EngineError> result) {
        auto run = job(i);
        run->result.emplace(std::move(result));
        asio::post(run->gate.get_executor(), [run] { run->gate.cancel(); });
    }
    void throw_in(std::size_t i, std::exception_ptr e) {
        auto run = job(i);
        run->thrown = std::move(e);
        asio::post(run->gate.get_executor(), [run] { run->gate.cancel(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ScriptedJob>> started_;
};

std::string describe(const Event& e) {
    if (const auto* v = std::get_if<ItemView>(&e))
        return "item " + std::to_string(v->id) + " " + std::string(to_string(v->status));
    if (const auto* r = std::get_if<RemovedEvent>(&e)) return "removed " + std::to_string(r->id);
    return "settings";
}

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
        auto [tx, rx] = make_watch<std::vector<Route>>(std::vector<Route>{});
        routes_tx_.emplace(std::move(tx));
        routes_rx_.emplace(std::move(rx));
    }
    ~ManagerTest() override {
        managers_.clear();
        work_.reset();
        io_.stop();
        runner_.join();
        engine_.forget();
    }

    fs::path state_dir() const { return dir_ / "state"; }
    fs::path state_file() const { return state_dir() / "downloads.json"; }
    fs::path downloads() const { return dir_ / "downloads"; }

    std::shared_ptr<Manager> load() {
        ManagerParts parts;
        parts.run_download = engine_.run_download();
        parts.start_routes = [this](std::shared_ptr<NetworkLimiters> limiters, WatchReceiver<Networks> networks) {
            limiters_ = std::move(limiters);
            networks_rx_.emplace(std::move(networks));
            return *routes_rx_;
        };
        parts.unix_now = [] { return std::uint64_t{1'700'000'000}; };
        auto loaded = Manager::load(io_.get_executor(), state_dir(), downloads(), std::move(parts));
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
        managers_.push_back(*loaded);
        return *loaded;
    }

    std::shared_ptr<Manager> load_with(const std::string& state_text) {
        fs::create_directories(state_dir());
        test::write_file(state_file(), state_text);
        return load();
    }

    // The next event, or none after `patience`.
    std::optional<Event> next(BroadcastReceiver<Event>& rx) {
        auto future = asio::co_spawn(io_, rx.recv(), asio::use_future);
        if (future.wait_for(patience) != std::future_status::ready) return std::nullopt;
        auto got = future.get();
        if (got.kind != BroadcastRecvKind::message) return std::nullopt;
        return std::move(*got.value);
    }
    std::string next_text(BroadcastReceiver<Event>& rx) {
        auto e = next(rx);
        return e ? describe(*e) : "nothing";
    }

    // Runs `op` and tells whether it wrote the state file.
    template <class Op>
    bool saves(Op&& op) {
        std::error_code ec;
        fs::remove(state_file(), ec);
        op();
        return fs::exists(state_file());
    }

    NewDownload link(const std::string& url, bool paused = false) {
        NewDownload n;
        n.urls = {url};
        n.paused = paused;
        return n;
    }

    test::TempDir dir_;
    ScriptedEngine engine_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::optional<WatchSender<std::vector<Route>>> routes_tx_;
    std::optional<RoutesReceiver> routes_rx_;
    std::optional<WatchReceiver<Networks>> networks_rx_;
    std::shared_ptr<NetworkLimiters> limiters_;
    std::vector<std::shared_ptr<Manager>> managers_;
};

const char* const record_template =
    R"({"id": %ID%, "urls": ["http://127.0.0.1/f%ID%"], "dir": "/d", "status": "%STATUS%", "added_at": 5 %EXTRA%})";

std::string record(int id, const std::string& status, const std::string& extra = "") {
    std::string r = record_template;
    for (std::size_t at; (at = r.find("%ID%")) != std::string::npos;) r.replace(at, 4, std::to_string(id));
    r.replace(r.find("%STATUS%"), 8, status);
    r.replace(r.find("%EXTRA%"), 7, extra);
    return r;
}

// ---- Load ----

TEST_F(ManagerTest, NoStateFileGivesAFreshStateAndWritesNothingUntilAChange) {
    auto m = load();
    const Settings s = m->get_settings();
    EXPECT_EQ(s.download_dir, downloads());
    EXPECT_EQ(s.max_concurrent, 3u);
    EXPECT_EQ(s.connections_per_network, 32u);
    EXPECT_TRUE(m->list().empty());
    EXPECT_FALSE(fs::exists(state_file()));
    struct stat st {};
    ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(m->add(link("http://127.0.0.1/a", true)).value(), 1u);
    ASSERT_TRUE(fs::exists(state_file()));
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(state_dir() / "downloads.json.tmp"));
}

TEST_F(ManagerTest, AnEmptyStateFileStaysWhereItIs) {
    auto m = load_with("");
    EXPECT_TRUE(m->list().empty());
    EXPECT_EQ(m->get_settings().download_dir, downloads());
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_FALSE(fs::exists(state_dir() / "downloads.json.unreadable"));
}

TEST_F(ManagerTest, GarbageIsSetAsideBesideEveryEarlierCopy) {
    const std::string cases[] = {"not json", "{} {}", "\xEF\xBB\xBF{}", R"({"items": [)" + record(1, "Queued") + "]}"};
    fs::create_directories(state_dir());
    test::write_file(state_dir() / "downloads.json.unreadable", "older");
    int copy = 0;
    for (const std::string& garbage : cases) {
        auto m = load_with(garbage);
        EXPECT_TRUE(m->list().empty()) << garbage;
        EXPECT_FALSE(fs::exists(state_file())) << garbage;
        const std::string aside = "downloads.json (" + std::to_string(++copy) + ").unreadable";
        EXPECT_EQ(test::read_file(state_dir() / aside), garbage);
        EXPECT_EQ(m->get_settings().download_dir, downloads());
    }
    EXPECT_EQ(test::read_file(state_dir() / "downloads.json.unreadable"), "older");
}

TEST_F(ManagerTest, StoredValuesAreClampedAndOtherRecordsLoadAsStored) {
    struct Case {
        std::uint64_t stored_concurrent, stored_connections, next_id;
        std::uint64_t concurrent, connections, id;
    };
    for (const Case c : {Case{0, 0, 0, 1, 1, 1}, Case{99, 500, 7, 16, 64, 7}, Case{5, 40, 3, 5, 40, 3}}) {
        const std::string text =
            R"({"settings": {"download_dir": "/dl", "max_concurrent": )" + std::to_string(c.stored_concurrent) +
            R"(, "connections_per_network": )" + std::to_string(c.stored_connections) + R"(}, "next_id": )" +
            std::to_string(c.next_id) + R"(, "items": [)" + record(1, "paused", R"(, "done": 10)") + "," +
            record(2, "failed", R"(, "error": "server answered 503")") + "," + record(3, "completed") + "]}";
        auto m = load_with(text);
        const Settings s = m->get_settings();
        EXPECT_EQ(s.download_dir, fs::path("/dl"));
        EXPECT_EQ(s.max_concurrent, c.concurrent);
        EXPECT_EQ(s.connections_per_network, c.connections);
        auto items = m->list();
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[1].status, Status::failed);
        EXPECT_EQ(items[1].error, std::optional<std::string>("server answered 503"));
        EXPECT_EQ(items[2].status, Status::completed);
        EXPECT_EQ(items[0].done, 10u);
        NewDownload n = link("http://127.0.0.1/next", true);
        EXPECT_EQ(m->add(n).value(), c.id);
        managers_.clear();
    }
}

TEST_F(ManagerTest, ARecordWhoseFolderNoAddWouldTakeLoadsFailedAndNeverRuns) {
    const auto with_dir = [](int id, const std::string& status, const std::string& dir) {
        std::string r = record(id, status);
        r.replace(r.find(R"("/d")"), 4, '"' + dir + '"');
        return r;
    };
    auto m =
        load_with(R"({"next_id": 5, "items": [)" + with_dir(1, "queued", "../../.config/autostart") + "," +
                  with_dir(2, "running", "") + "," + with_dir(3, "paused", "rel") + "," + record(4, "queued") + "]}");
    auto items = m->list();
    ASSERT_EQ(items.size(), 4u);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(items[i].status, Status::failed) << i;
        EXPECT_EQ(items[i].error, std::optional<std::string>(NOT_FULL_PATH)) << i;
    }
    ASSERT_TRUE(engine_.wait_started(1));
    ASSERT_TRUE(m->resume(1));
    ASSERT_TRUE(m->resume(3));
    EXPECT_EQ(m->list()[0].status, Status::failed);
    NewDownload after = link("http://127.0.0.1/after");
    after.dir = downloads();
    ASSERT_TRUE(m->add(after));
    ASSERT_TRUE(engine_.wait_started(2));
    EXPECT_EQ(engine_.first_link(0), "http://127.0.0.1/f4");
    EXPECT_EQ(engine_.first_link(1), "http://127.0.0.1/after");
    EXPECT_EQ(engine_.started_count(), 2u);
}

TEST_F(ManagerTest, ARunningRecordLoadsAsQueued) {
    auto m = load_with(R"({"settings": {"max_concurrent": 1}, "next_id": 2, "items": [)" + record(1, "running") + "]}");
    ASSERT_TRUE(engine_.wait_started(1));  // it was queued again, so the manager starts it
    EXPECT_EQ(engine_.first_link(0), "http://127.0.0.1/f1");
}

TEST_F(ManagerTest, AStateFileThatIsNoPlainFileIsSetAsideWithoutWaitingAndNeverOverwritten) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<bool(const fs::path&)> set_aside;
    };
    const Case cases[] = {
        {"a folder",
         [&] {
             fs::create_directories(state_file() / "inner");
             test::write_file(state_file() / "inner" / "keep", "keep");
         },
         [](const fs::path& p) { return test::read_file(p / "inner" / "keep") == "keep"; }},
        {"a symbolic link that loops", [&] { fs::create_symlink("downloads.json", state_file()); },
         [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "downloads.json"; }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(p); }},
        {"a link to a state file that parses",
         [&] {
             test::write_file(state_dir() / "elsewhere.json", "{}");
             fs::create_symlink("elsewhere.json", state_file());
         },
         [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "elsewhere.json"; }},
        {"a file that parses but is longer than any list",
         [&] { test::write_file(state_file(), "{}" + std::string(max_state_file_bytes, ' ')); },
         [](const fs::path& p) { return fs::file_size(p) == max_state_file_bytes + 2; }},
        {"a sparse file of 1 GiB",
         [&] {
             test::write_file(state_file(), "");
             fs::resize_file(state_file(), std::uint64_t{1} << 30);
         },
         [](const fs::path& p) { return fs::file_size(p) == std::uint64_t{1} << 30; }},
    };
    for (const Case& c : cases) {
        for (const bool earlier_copy : {false, true}) {
            fs::remove_all(state_dir());
            fs::create_directories(state_dir());
            if (earlier_copy) test::write_file(state_dir() / "downloads.json.unreadable", "older");
            c.make();
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            // Loaded on a thread of its own: a load that waits for ever must not hold the test.
            auto loading = std::async(std::launch::async, [&] { return load(); });
            if (loading.wait_for(patience) != std::future_status::ready) {
                ::close(::open(state_file().c_str(), O_WRONLY | O_NONBLOCK));  // lets a waiting open go
                ADD_FAILURE() << c.what << ": load waited";
                loading.wait();
                continue;
            }
            auto m = loading.get();
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << c.what << ": KiB taken at the peak";
            EXPECT_TRUE(m->saves_enabled()) << c.what;
            ASSERT_TRUE(m->add(link("http://127.0.0.1/a", true))) << c.what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_file()))) << c.what;
            const fs::path aside =
                state_dir() / (earlier_copy ? "downloads.json (1).unreadable" : "downloads.json.unreadable");
            EXPECT_TRUE(c.set_aside(aside)) << c.what;
            if (earlier_copy) {
                EXPECT_EQ(test::read_file(state_dir() / "downloads.json.unreadable"), "older");
            }
            managers_.clear();
        }
    }
}

TEST_F(ManagerTest, AStateFileThatDoesNotParseAndCannotBeSetAsideSurvivesLaterChanges) {
    // A file mounted over downloads.json cannot be moved (EBUSY) and keeps its own content.
    test::TempDir other;
    test::write_file(other / "later", "{\"from\": \"a later version\"");
    fs::create_directories(state_dir());
    test::write_file(state_file(), "");
    if (::mount((other / "later").c_str(), state_file().c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs root to mount over a file";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{state_file()};
    test::CapturedReports reports;
    auto m = load();
    EXPECT_FALSE(m->saves_enabled());
    EXPECT_TRUE(reports.any_contains("nothing is saved in this run")) << ::testing::PrintToString(reports.lines());
    auto added = m->add(link("http://127.0.0.1/a", true));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text,
              "changes are not saved in this run: " + state_file().string() + " it could not be read or moved to " +
                  (state_dir() / "downloads.json.unreadable").string() + " (" + os_error_text(EBUSY) + ")");
    EXPECT_FALSE(m->set_settings(m->get_settings()));
    EXPECT_EQ(test::read_file(state_file()), "{\"from\": \"a later version\"");
    EXPECT_FALSE(fs::exists(state_dir() / "downloads.json.tmp"));
    EXPECT_FALSE(fs::exists(state_dir() / "downloads.json.unreadable"));
}

TEST_F(ManagerTest, ASaveThatCannotWriteItsTemporaryFileLeavesTheStateFileAsItWas) {
    auto m = load();
    ASSERT_TRUE(m->add(link("http://127.0.0.1/a", true)));
    const std::string before = test::read_file(state_file());
    fs::create_directories(state_dir() / "downloads.json.tmp" / "in-the-way");
    EXPECT_FALSE(m->add(link("http://127.0.0.1/b", true)));
    EXPECT_EQ(test::read_file(state_file()), before);
    fs::remove_all(state_dir() / "downloads.json.tmp");
    ASSERT_TRUE(m->add(link("http://127.0.0.1/c", true)));
    const std::string after = test::read_file(state_file());
    EXPECT_NE(after.find("http://127.0.0.1/c"), std::string::npos);
    EXPECT_EQ(after.find("http://127.0.0.1/b"), std::string::npos) << "the refused add is not kept";
}

TEST_F(ManagerTest, AStateFolderThatCannotBeMadeIsTheOnlyLoadFailure) {
    test::write_file(dir_ / "file", "x");
    ManagerParts parts;
    parts.run_download = engine_.run_download();
    parts.start_routes = [this](std::shared_ptr<NetworkLimiters>, WatchReceiver<Networks>) { return *routes_rx_; };
    auto loaded = Manager::load(io_.get_executor(), dir_ / "file" / "state", downloads(), std::move(parts));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().text.find("(os error 20)"), std::string::npos) << loaded.error().text;
}

// ---- Add and sealing ----

TEST_F(ManagerTest, AddRefusesWithTheExactTextsAndChangesNothing) {
    auto m = load();
    struct Case {
        std::vector<std::string> urls;
        std::optional<std::string> checksum;
        std::string message;
        std::optional<fs::path> dir = std::nullopt;
    };
    const std::string ok = "http://127.0.0.1/a";
    const Case cases[] = {
        {{}, {}, "no link given"},
        {{"ftp://127.0.0.1/x"}, {}, "ftp://127.0.0.1/x: only http and https links are supported"},
        {{""}, {}, ": relative URL without a base"},
        {{"  nowhere  "}, {}, "  nowhere  : relative URL without a base"},
        {{ok, "http://[::1/b", "mailto:x@y"}, {}, "http://[::1/b: invalid IPv6 address"},
        {{ok}, "md5:123", "the checksum is not a valid sha256, sha1 or md5 value"},
        {{ok}, {}, "the download folder must be a full path", fs::path("downloads")},
        {{ok}, {}, "the download folder must be a full path", fs::path("")},
        {{ok}, {}, "the download folder must be a full path", fs::path("./a/b")},
        {{ok}, {}, "the download folder's name holds a NUL character", fs::path(std::string("/tmp/a\0/b", 9))},
    };
    for (const auto& c : cases) {
        NewDownload n;
        n.urls = c.urls;
        n.checksum = c.checksum;
        n.dir = c.dir;
        auto r = m->add(n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.message);
    }
    EXPECT_TRUE(m->list().empty());
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_EQ(m->add(link("http://127.0.0.1/a", true)).value(), 1u) << "a refused add takes no id";
}

TEST_F(ManagerTest, AddStoresTrimmedLinksAndTheRecordAsGiven) {
    auto m = load();
    auto rx = m->subscribe();
    NewDownload n;
    n.urls = {"  http://127.0.0.1/dir/report%20v2.pdf?x=1 \t", "\u00a0https://127.0.0.1/mirror\u3000"};
    n.file_name = "   ";
    n.checksum = "  ";
    n.paused = true;
    ASSERT_EQ(m->add(n).value(), 1u);
    auto items = m->list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].urls,
              (std::vector<std::string>{"http://127.0.0.1/dir/report%20v2.pdf?x=1", "https://127.0.0.1/mirror"}));
    EXPECT_EQ(items[0].file_name, "   ");
    EXPECT_EQ(items[0].status, Status::paused);
    EXPECT_EQ(items[0].dir, downloads());
    EXPECT_EQ(items[0].added_at, 1'700'000'000u);
    EXPECT_EQ(next_text(rx), "item 1 paused");

    NewDownload named = link("http://127.0.0.1/dir/report%20v2.pdf", true);
    named.dir = dir_ / "elsewhere";
    named.checksum = " sha1:" + std::string(40, 'A') + " ";
    ASSERT_EQ(m->add(named).value(), 2u);
    NewDownload bare = link("http://127.0.0.1/", true);
    ASSERT_EQ(m->add(bare).value(), 3u);
    items = m->list();
    EXPECT_EQ(items[1].file_name, "report v2.pdf");
    EXPECT_EQ(items[1].dir, dir_ / "elsewhere");
    EXPECT_EQ(items[2].file_name, "http://127.0.0.1/");

    const std::string saved = test::read_file(state_file());
    EXPECT_NE(saved.find(R"("file_name": null)"), std::string::npos);
    EXPECT_NE(saved.find(R"("checksum": " sha1:)" + std::string(40, 'A') + R"( ")"), std::string::npos);
    EXPECT_NE(saved.find(R"("shown_name": "   ")"), std::string::npos);
}

TEST_F(ManagerTest, SensitiveHeadersAreSealedAndSurviveARestart) {
    const std::string cookie = "session=s3cr3t-value";
    {
        auto m = load();
        NewDownload n = link("http://127.0.0.1/a", true);
        n.headers = {{"Cookie", cookie},
                     {"X-Cookie-Jar", "plain-jar"},
                     {"PROXY-Authorization", "Basic cHJveHk="},
                     {"Referer", "http://127.0.0.1/"}};
        ASSERT_TRUE(m->add(n));
        managers_.clear();
    }
    const std::string saved = test::read_file(state_file());
    EXPECT_EQ(saved.find(cookie), std::string::npos);
    EXPECT_EQ(saved.find("cHJveHk="), std::string::npos);
    EXPECT_NE(saved.find("plain-jar"), std::string::npos) << "a longer name holding cookie stays plain";
    EXPECT_NE(saved.find("X-Cookie-Jar"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((state_dir() / "seal-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto m = load();
    m->resume(1);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_EQ(engine_.job(0)->job.headers, (std::vector<HeaderPair>{{"X-Cookie-Jar", "plain-jar"},
                                                                    {"Referer", "http://127.0.0.1/"},
                                                                    {"Cookie", cookie},
                                                                    {"PROXY-Authorization", "Basic cHJveHk="}}));
}

TEST_F(ManagerTest, AnAddWhoseSensitiveHeadersCannotBeSealedIsRefusedWithTheReason) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& key);
        std::string reason;
    };
    const Case cases[] = {
        {"a short key",
         [](const fs::path& k) {
             test::write_file(k, "short");
             fs::permissions(k, fs::perms(0600));
         },
         "the seal key file is not a private 32-byte file"},
        {"a key others may read",
         [](const fs::path& k) {
             test::write_file(k, std::string(32, 'k'));
             fs::permissions(k, fs::perms(0644));
         },
         "the seal key file is not a private 32-byte file"},
        {"a link in the key's place", [](const fs::path& k) { fs::create_symlink("/dev/null", k); },
         "Too many levels of symbolic links (os error 40)"},
        {"a FIFO in the key's place", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
         "the seal key file is not a private 32-byte file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        managers_.clear();
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        const fs::path key = state_dir() / "seal-key";
        c.plant(key);
        auto m = load();
        NewDownload n = link("http://127.0.0.1/a", true);
        n.headers = {{"Referer", "http://127.0.0.1/"}, {"Cookie", "session=1"}};
        // On a thread of its own: an add that waits for ever must not hold the test.
        auto adding = std::async(std::launch::async, [&] { return m->add(n); });
        if (adding.wait_for(patience) != std::future_status::ready) {
            ::close(::open(key.c_str(), O_WRONLY | O_NONBLOCK));  // lets a waiting open go
            ADD_FAILURE() << "the add waited";
        }
        auto added = adding.get();
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text,
                  "cannot seal the cookie and authorization headers with " + key.string() + ": " + c.reason);
        EXPECT_TRUE(m->list().empty());
        EXPECT_FALSE(fs::exists(state_file()));
        // Nothing else is refused, and the refused add took no id.
        EXPECT_EQ(m->add(link("http://127.0.0.1/a", true)).value(), 1u);
    }
}

TEST_F(ManagerTest, TheLinksUserNameAndPasswordReachTheJobButNeverThePage) {
    auto m = load();
    auto rx = m->subscribe();
    NewDownload n;
    n.urls = {"http://user:secret@127.0.0.1/file.bin", "https://only-user@127.0.0.1:8443/mirror.bin?x=1",
              "http://127.0.0.1/plain.bin"};
    ASSERT_EQ(m->add(n).value(), 1u);
    NewDownload nameless = link("http://user:secret@127.0.0.1/");
    ASSERT_EQ(m->add(nameless).value(), 2u);
    const std::vector<std::string> shown = {"http://127.0.0.1/file.bin", "https://127.0.0.1:8443/mirror.bin?x=1",
                                            "http://127.0.0.1/plain.bin"};
    auto event = next(rx);
    ASSERT_TRUE(event && std::holds_alternative<ItemView>(*event));
    EXPECT_EQ(std::get<ItemView>(*event).urls, shown);
    auto items = m->list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].urls, shown);
    EXPECT_EQ(items[1].urls, std::vector<std::string>{"http://127.0.0.1/"});
    EXPECT_EQ(items[1].file_name.find("secret"), std::string::npos) << items[1].file_name;

    ASSERT_TRUE(engine_.wait_started(2));
    EXPECT_EQ(engine_.first_link(0), "http://user:secret@127.0.0.1/file.bin");
    EXPECT_EQ(engine_.job(0)->job.urls.at(1).href(), "https://only-user@127.0.0.1:8443/mirror.bin?x=1");
    // The state file keeps the links whole: a restart must still be able to fetch them.
    EXPECT_NE(test::read_file(state_file()).find("http://user:secret@127.0.0.1/file.bin"), std::string::npos);
}

TEST_F(ManagerTest, SealedHeadersThatDoNotUnsealAreKeptAsTheyWere) {
    const std::string sealed = "bm90IHNlYWxlZA==";
    auto m =
        load_with(R"({"next_id": 2, "items": [)" + record(1, "paused", R"(, "sealed_headers": ")" + sealed + R"(")") +
                  "," + record(2, "paused", R"(, "sealed_headers": "%%%")") + "]}");
    m->resume(1);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_TRUE(engine_.job(0)->job.headers.empty());
    const std::string saved = test::read_file(state_file());
    EXPECT_NE(saved.find(R"("sealed_headers": ")" + sealed + R"(")"), std::string::npos);
    EXPECT_NE(saved.find(R"("sealed_headers": "%%%")"), std::string::npos);
}

// ---- Saves, events and wakes ----

TEST_F(ManagerTest, EachOperationSavesSendsAndWakesAsListed) {
    auto m = load();
    auto rx = m->subscribe();
    Settings s = m->get_settings();
    s.max_concurrent = 0;  // clamped to 1
    m->set_settings(s);
    ASSERT_EQ(next_text(rx), "settings");

    EXPECT_TRUE(saves([&] { m->add(link("http://127.0.0.1/1", true)); }));
    EXPECT_EQ(next_text(rx), "item 1 paused");
    EXPECT_TRUE(saves([&] { m->add(link("http://127.0.0.1/2", true)); }));
    EXPECT_EQ(next_text(rx), "item 2 paused");

    EXPECT_TRUE(saves([&] { m->pause(1); })) << "pausing a paused item still saves";
    EXPECT_EQ(next_text(rx), "item 1 paused");

    EXPECT_TRUE(saves([&] { m->move_to(2, ListIndex{0}); }));
    EXPECT_EQ(m->list().front().id, 2u);
    EXPECT_TRUE(saves([&] { m->move_to(2, ListIndex{99}); }));
    EXPECT_EQ(m->list().back().id, 2u);

    EXPECT_TRUE(saves([&] { m->clear_completed(); })) << "saves with nothing to clear";

    // Unknown ids: nothing at all.
    EXPECT_FALSE(saves([&] { m->pause(42); }));
    EXPECT_FALSE(saves([&] { m->resume(42); }));
    EXPECT_FALSE(saves([&] { m->remove(42, true); }));
    EXPECT_FALSE(saves([&] { m->move_to(42, ListIndex{0}); }));
    EXPECT_FALSE(saves([&] {
        m->list();
        m->get_settings();
        m->routes();
    }));

    // None of the above sent anything: the next event is the resume's, which also wakes the
    // manager task, so the job starts.
    EXPECT_TRUE(saves([&] { m->resume(1); }));
    EXPECT_EQ(next_text(rx), "item 1 queued");
    ASSERT_TRUE(engine_.wait_started(1));

    EXPECT_TRUE(saves([&] { m->remove(2, false); }));
    EXPECT_EQ(next_text(rx), "removed 2");
}

// Views reach the page through events and through the list's answer, each sent after the lock
// it was made under is let go; their revisions tell which was made last, whatever came first.
TEST_F(ManagerTest, EveryViewIsStampedAboveEveryViewMadeBeforeIt) {
    auto m = load();
    auto rx = m->subscribe();
    std::vector<std::uint64_t> made;
    auto take_event = [&] {
        auto e = next(rx);
        ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
        made.push_back(std::get<ItemView>(*e).rev);
    };
    auto take_list = [&] {
        for (const auto& v : m->list()) made.push_back(v.rev);
    };
    ASSERT_TRUE(m->add(link("http://127.0.0.1/1", true)));
    take_event();
    ASSERT_TRUE(m->add(link("http://127.0.0.1/2", true)));
    take_event();
    take_list();
    m->pause(1);
    take_event();
    take_list();
    m->resume(2);
    take_event();
    ASSERT_TRUE(engine_.wait_started(1));
    engine_.finish(0, EngineError::server_answered(404));
    take_event();
    take_list();
    ASSERT_EQ(made.size(), 11u);
    EXPECT_GT(made.front(), 0u);
    EXPECT_TRUE(std::adjacent_find(made.begin(), made.end(), std::greater_equal<>()) == made.end())
        << "revisions in the order the views were made";
}

TEST_F(ManagerTest, ResumingAFailedItemClearsItsErrorAndKeepsItsProgress) {
    auto m = load_with(R"({"next_id": 3, "items": [)" +
                       record(1, "failed", R"(, "error": "timed out waiting for data", "done": 77, "size": 100)") +
                       "," + record(2, "completed") + "]}");
    auto rx = m->subscribe();
    m->resume(2);
    auto e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).status, Status::completed) << "resume leaves a completed item alone";
    m->resume(1);
    e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    const auto& v = std::get<ItemView>(*e);
    EXPECT_EQ(v.status, Status::queued);
    EXPECT_FALSE(v.error.has_value());
    EXPECT_EQ(v.done, 77u);
    EXPECT_EQ(v.size, std::optional<std::uint64_t>(100));
    ASSERT_TRUE(engine_.wait_started(1));
}

TEST_F(ManagerTest, SetSettingsClampsPublishesAndLiftsDroppedNetworkLimits) {
    auto m = load();
    auto rx = m->subscribe();
    Settings s = m->get_settings();
    s.max_concurrent = 0;
    s.connections_per_network = 99;
    s.speed_limit = 1000;
    s.network_limits = {{"eth-a", 500}, {"eth-b", 700}};
    m->set_settings(s);
    auto e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<Settings>(*e));
    EXPECT_EQ(std::get<Settings>(*e).max_concurrent, 1u);
    EXPECT_EQ(std::get<Settings>(*e).connections_per_network, 64u);
    EXPECT_EQ(m->get_settings().max_concurrent, 1u);
    EXPECT_EQ(network_limiter(*limiters_, "eth-a")->limit(), 500u);

    s.network_limits = {{"eth-b", 300}};
    s.networks = (Networks{NetworkMode::only, {"eth-b"}});
    m->set_settings(s);
    EXPECT_EQ(network_limiter(*limiters_, "eth-a")->limit(), 0u) << "a dropped network is no longer limited";
    EXPECT_EQ(network_limiter(*limiters_, "eth-b")->limit(), 300u);
    EXPECT_EQ(networks_rx_->borrow(), (Networks{NetworkMode::only, {"eth-b"}}));
    const std::string saved = test::read_file(state_file());
    EXPECT_NE(saved.find(R"("max_concurrent": 1)"), std::string::npos);
}

TEST_F(ManagerTest, ClearCompletedRemovesOnlyCompletedInListOrderAndKeepsTheirFiles) {
    fs::create_directories(downloads());
    test::write_file(downloads() / "f1", "done");
    auto m = load_with(R"({"next_id": 5, "items": [)" +
                       record(1, "completed", R"(, "path": ")" + (downloads() / "f1").string() + R"(")") + "," +
                       record(2, "paused") + "," + record(3, "completed") + "," + record(4, "failed") + "]}");
    auto rx = m->subscribe();
    m->clear_completed();
    EXPECT_EQ(next_text(rx), "removed 1");
    EXPECT_EQ(next_text(rx), "removed 3");
    auto items = m->list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 2u);
    EXPECT_EQ(items[1].id, 4u);
    EXPECT_TRUE(fs::exists(downloads() / "f1"));
}

// ---- Remove ----

class RemoveTest : public ManagerTest {
protected:
    fs::path d() const { return dir_ / "d"; }
    // A partial file and a journal whose first link is `owner`.
    void leave_partial(const std::string& name, const std::string& owner) {
        fs::create_directories(d());
        test::write_file(d() / (name + ".wendaro"), "partial");
        test::write_file(d() / (name + ".wendaro-journal"),
                         R"({"version":1,"urls":[")" + owner +
                             R"("],"size":7,"etag":null,"last_modified":null,"file_name":")" + name +
                             R"(","done":[[0,3]]})");
    }
    std::string item(int id, const std::string& status, const std::string& url, const std::string& extra = "") {
        return R"({"id": )" + std::to_string(id) + R"(, "urls": [")" + url + R"("], "dir": ")" + d().string() +
               R"(", "status": ")" + status + R"(", "added_at": 1)" + extra + "}";
    }
};

// A change that cannot be saved would be gone after a restart, or, for an add, fetch files that
// no list holds any more: none of it takes place, and the next change that saves holds no trace.
TEST_F(RemoveTest, AChangeWhoseSaveFailsIsUndoneAndRefusedWithTheSavesText) {
    test::SmallVolume volume(state_dir(), 64 << 10);
    if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    test::write_file(state_file(),
                     R"({"settings": {"download_dir": ")" + downloads().string() + R"("}, "next_id": 5, "items": [)" +
                         item(1, "paused", "http://127.0.0.1/a.iso", R"(, "shown_name": "a.iso")") + "," +
                         item(2, "paused", "http://127.0.0.1/b") + "," + item(3, "completed", "http://127.0.0.1/c") +
                         "," + item(4, "failed", "http://127.0.0.1/d", R"(, "error": "server answered 503")") + "]}");
    leave_partial("a.iso", "http://127.0.0.1/a.iso");
    test::CapturedReports reports;
    auto m = load();
    const auto before = m->list();
    const Settings settings = m->get_settings();
    auto rx = m->subscribe();

    volume.fill();
    const std::string before_text = test::read_file(state_file());
    const std::string no_space = "could not save " + state_file().string() + ": " + os_error_text(ENOSPC);
    const std::pair<const char*, std::function<Result<void>()>> changes[] = {
        {"add",
         [&]() -> Result<void> {
             auto added = m->add(link("http://127.0.0.1/new"));
             if (!added) return added.error();
             return {};
         }},
        {"pause", [&] { return m->pause(1); }},
        {"resume", [&] { return m->resume(1); }},
        {"resume a failed one", [&] { return m->resume(4); }},
        {"move_to", [&] { return m->move_to(4, ListIndex{0}); }},
        {"remove", [&] { return m->remove(1, true); }},
        {"clear_completed", [&] { return m->clear_completed(); }},
        {"set_settings",
         [&] {
             Settings s = settings;
             s.speed_limit = 1000;
             return m->set_settings(s);
         }},
    };
    for (const auto& [what, change] : changes) {
        auto r = change();
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().text, no_space) << what;
        EXPECT_EQ(m->list(), before) << what;
        EXPECT_EQ(m->get_settings(), settings) << what;
    }
    EXPECT_TRUE(fs::exists(d() / "a.iso.wendaro")) << "a refused remove deletes nothing";
    EXPECT_EQ(test::read_file(state_file()), before_text);
    EXPECT_TRUE(reports.any_contains("download manager: state not saved to " + state_file().string() + ": " +
                                     os_error_text(ENOSPC)))
        << ::testing::PrintToString(reports.lines());

    fs::remove(volume.path() / "filler");
    EXPECT_EQ(m->add(link("http://127.0.0.1/later")).value(), 5u) << "the refused add took no id";
    EXPECT_EQ(next_text(rx), "item 5 queued") << "nothing was sent for the refused changes";
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_EQ(engine_.first_link(0), "http://127.0.0.1/later") << "the refused add was never started";
    const std::string saved = test::read_file(state_file());
    EXPECT_EQ(saved.find("http://127.0.0.1/new"), std::string::npos);

    ASSERT_TRUE(volume.make_read_only());
    auto r = m->pause(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "could not save " + state_file().string() + ": " + os_error_text(EROFS));
}

TEST_F(RemoveTest, APausedItemTakesItsOwnPartialFileAndJournalButNoOneElses) {
    leave_partial("a.iso", "http://127.0.0.1/a.iso");
    leave_partial("b.iso", "http://127.0.0.1/other/b.iso");
    auto m = load_with(R"({"next_id": 3, "items": [)" +
                       item(1, "paused", "http://127.0.0.1/a.iso", R"(, "shown_name": "a.iso")") + "," +
                       item(2, "failed", "http://127.0.0.1/b.iso", R"(, "shown_name": "b.iso")") + "]}");
    auto rx = m->subscribe();
    m->remove(1, false);
    EXPECT_EQ(next_text(rx), "removed 1");
    EXPECT_FALSE(fs::exists(d() / "a.iso.wendaro"));
    EXPECT_FALSE(fs::exists(d() / "a.iso.wendaro-journal"));
    m->remove(2, true);
    EXPECT_EQ(next_text(rx), "removed 2");
    EXPECT_TRUE(fs::exists(d() / "b.iso.wendaro")) << "another download's partial file of the same name";
    EXPECT_TRUE(fs::exists(d() / "b.iso.wendaro-journal"));
}

TEST_F(RemoveTest, APartialFileWithoutAJournalGoesOnlyWhenNoOtherItemCouldOwnIt) {
    fs::create_directories(d());
    test::write_file(d() / "c.bin.wendaro", "one stream");
    auto m = load_with(R"({"next_id": 4, "items": [)" +
                       item(1, "paused", "http://127.0.0.1/x/c.bin", R"(, "shown_name": "c.bin")") + "," +
                       item(2, "paused", "http://127.0.0.1/y/c.bin", R"(, "shown_name": "c.bin")") + "]}");
    m->remove(1, false);
    EXPECT_TRUE(fs::exists(d() / "c.bin.wendaro"));
    m->remove(2, false);
    EXPECT_FALSE(fs::exists(d() / "c.bin.wendaro"));
}

TEST_F(RemoveTest, ACompletedItemsFileGoesOnlyFromItsOwnFolder) {
    fs::create_directories(d() / "sub");
    test::write_file(d() / "in.bin", "x");
    test::write_file(d() / "sub" / "deeper.bin", "x");
    test::write_file(d() / "kept.bin", "x");
    leave_partial("in.bin", "http://127.0.0.1/in.bin");  // a completed item never touches partial files
    const std::string slash_dir = d().string() + "/";
    auto m = load_with(
        R"({"next_id": 5, "items": [)" +
        item(1, "completed", "http://127.0.0.1/in.bin", R"(, "path": ")" + (d() / "in.bin").string() + R"(")") + "," +
        item(2, "completed", "http://127.0.0.1/deeper.bin",
             R"(, "path": ")" + (d() / "sub" / "deeper.bin").string() + R"(")") +
        "," + R"({"id": 3, "urls": ["http://127.0.0.1/s"], "dir": ")" + slash_dir +
        R"(", "status": "completed", "added_at": 1, "path": ")" + (d() / "kept.bin").string() + R"("})" + "," +
        item(4, "completed", "http://127.0.0.1/kept.bin", R"(, "path": ")" + (d() / "kept.bin").string() + R"(")") +
        "]}");
    m->remove(1, true);
    EXPECT_FALSE(fs::exists(d() / "in.bin"));
    EXPECT_TRUE(fs::exists(d() / "in.bin.wendaro"));
    m->remove(2, true);
    EXPECT_TRUE(fs::exists(d() / "sub" / "deeper.bin")) << "not directly in its folder";
    m->remove(4, false);
    EXPECT_TRUE(fs::exists(d() / "kept.bin")) << "delete_file false";
    m->remove(3, true);
    EXPECT_FALSE(fs::exists(d() / "kept.bin")) << "a trailing slash on dir is the same folder";
}

// ---- Job running ----

TEST_F(ManagerTest, AJobAskedToPauseStaysRunningAndCountsUntilItReturns) {
    auto m = load();
    Settings s = m->get_settings();
    s.max_concurrent = 1;
    m->set_settings(s);
    ASSERT_TRUE(m->add(link("http://127.0.0.1/a")));
    ASSERT_TRUE(engine_.wait_started(1));
    Snapshot snap;
    snap.size = 100;
    snap.done = 40;
    engine_.job(0)->sink(snap);
    ASSERT_TRUE(m->add(link("http://127.0.0.1/b")));

    auto rx = m->subscribe();
    m->pause(1);
    EXPECT_EQ(next_text(rx), "item 1 running");
    EXPECT_EQ(engine_.job(0)->control.borrow(), JobControl::pause);
    EXPECT_EQ(m->list()[0].status, Status::running);
    EXPECT_EQ(engine_.started_count(), 1u) << "a stopping job still holds its place";

    engine_.finish(0, Outcome{Paused{}});
    auto e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).status, Status::paused);
    EXPECT_EQ(std::get<ItemView>(*e).done, 40u);
    EXPECT_EQ(std::get<ItemView>(*e).size, std::optional<std::uint64_t>(100));
    EXPECT_FALSE(std::get<ItemView>(*e).snapshot.has_value());
    ASSERT_TRUE(engine_.wait_started(2));
    EXPECT_EQ(engine_.first_link(1), "http://127.0.0.1/b");
}

TEST_F(ManagerTest, FiveQueuedWithLimitThreeStartTheFirstThreeInListOrder) {
    auto m = load_with(R"({"settings": {"max_concurrent": 3}, "next_id": 6, "items": [)" + record(4, "queued") + "," +
                       record(2, "queued") + "," + record(5, "queued") + "," + record(1, "queued") + "," +
                       record(3, "queued") + "]}");
    ASSERT_TRUE(engine_.wait_started(3));
    EXPECT_EQ(engine_.first_link(0), "http://127.0.0.1/f4");
    EXPECT_EQ(engine_.first_link(1), "http://127.0.0.1/f2");
    EXPECT_EQ(engine_.first_link(2), "http://127.0.0.1/f5");
    EXPECT_EQ(engine_.started_count(), 3u);
    auto rx = m->subscribe();
    engine_.finish(1, Outcome{Completed{dir_ / "out" / "final name.bin", 1234, {}}});
    auto e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    const auto& v = std::get<ItemView>(*e);
    EXPECT_EQ(v.id, 2u);
    EXPECT_EQ(v.status, Status::completed);
    EXPECT_EQ(v.file_name, "final name.bin");
    EXPECT_EQ(v.size, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(v.done, 1234u);
    EXPECT_EQ(v.finished_at, std::optional<std::uint64_t>(1'700'000'000));
    EXPECT_FALSE(v.snapshot.has_value());
    ASSERT_TRUE(engine_.wait_started(4));
    EXPECT_EQ(engine_.first_link(3), "http://127.0.0.1/f1");

    engine_.finish(0, EngineError::server_answered(503));
    e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).status, Status::failed);
    EXPECT_EQ(std::get<ItemView>(*e).error, std::optional<std::string>("server answered 503"));
    ASSERT_TRUE(engine_.wait_started(5));
    EXPECT_EQ(engine_.first_link(4), "http://127.0.0.1/f3");
}

TEST_F(ManagerTest, AnEngineThatThrowsFailsItsItemAndFreesTheSlot) {
    test::CapturedReports reports;
    auto m = load_with(R"({"settings": {"max_concurrent": 1}, "next_id": 3, "items": [)" + record(1, "queued") + "," +
                       record(2, "queued") + "]}");
    ASSERT_TRUE(engine_.wait_started(1));
    auto rx = m->subscribe();
    engine_.throw_in(0, std::make_exception_ptr(std::runtime_error("broken invariant")));
    EXPECT_EQ(next_text(rx), "item 1 failed");
    ASSERT_TRUE(engine_.wait_started(2)) << "the failed job gave its slot back";
    EXPECT_EQ(engine_.first_link(1), "http://127.0.0.1/f2");
    const auto items = m->list();
    EXPECT_EQ(items[0].error, std::optional<std::string>("network: internal error: broken invariant"));
    EXPECT_FALSE(items[0].snapshot.has_value());
    EXPECT_NE(test::read_file(state_file()).find(R"("status": "failed")"), std::string::npos);
    EXPECT_EQ(reports.lines(), std::vector<std::string>{"download 1: ended by an exception: broken invariant"});
}

TEST_F(ManagerTest, ProgressIsStoredAndBroadcastWithoutSavingButANewNameIsSaved) {
    auto m = load();
    auto rx = m->subscribe();
    ASSERT_TRUE(m->add(link("http://127.0.0.1/p")));
    ASSERT_EQ(next_text(rx), "item 1 queued");
    ASSERT_TRUE(engine_.wait_started(1));
    auto job = engine_.job(0);
    EXPECT_EQ(job->job.shown_name, std::optional<std::string>("p")) << "the name it has so far";
    Snapshot snap;
    snap.file_name = "p.bin";
    snap.size = 1000;
    snap.done = 10;
    EXPECT_TRUE(saves([&] { job->sink(snap); })) << "a new name";
    EXPECT_NE(test::read_file(state_file()).find(R"("shown_name": "p.bin")"), std::string::npos);
    auto e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).status, Status::running);
    EXPECT_EQ(std::get<ItemView>(*e).file_name, "p.bin");
    ASSERT_TRUE(std::get<ItemView>(*e).snapshot.has_value());

    snap.done = 15;
    EXPECT_FALSE(saves([&] { job->sink(snap); }));
    e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).done, 15u);

    snap.size.reset();
    snap.file_name.clear();
    snap.done = 20;
    EXPECT_FALSE(saves([&] { job->sink(snap); }));
    e = next(rx);
    ASSERT_TRUE(e && std::holds_alternative<ItemView>(*e));
    EXPECT_EQ(std::get<ItemView>(*e).size, std::optional<std::uint64_t>(1000)) << "a known size is never cleared";
    EXPECT_EQ(std::get<ItemView>(*e).file_name, "p.bin");
    EXPECT_EQ(std::get<ItemView>(*e).done, 20u);
}

TEST_F(ManagerTest, RemovingARunningItemWaitsForItsJobThenSendsRemovedOnly) {
    auto m = load();
    auto rx = m->subscribe();
    ASSERT_TRUE(m->add(link("http://127.0.0.1/r")));
    ASSERT_TRUE(m->add(link("http://127.0.0.1/s", true)));
    ASSERT_EQ(next_text(rx), "item 1 queued");
    ASSERT_EQ(next_text(rx), "item 2 paused");
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_FALSE(saves([&] { m->remove(1, true); }));
    EXPECT_EQ(engine_.job(0)->control.borrow(), JobControl::cancel);
    ASSERT_EQ(m->list().size(), 2u);
    EXPECT_EQ(m->list()[0].status, Status::running);
    // The report of a download marked for removal still reaches the page.
    m->pause(2);
    EXPECT_EQ(next_text(rx), "item 2 paused") << "remove itself sent nothing";

    engine_.finish(0, Outcome{Cancelled{}});
    EXPECT_EQ(next_text(rx), "removed 1");
    ASSERT_EQ(m->list().size(), 1u);
    // A late report for the removed id changes nothing.
    Snapshot late;
    late.done = 5;
    engine_.job(0)->sink(late);
    m->pause(2);
    EXPECT_EQ(next_text(rx), "item 2 paused");
}

TEST_F(ManagerTest, JobsAreBuiltFromTheRecord) {
    auto m = load_with(R"({"settings": {"connections_per_network": 4}, "next_id": 2, "items": [{"id": 1,
        "urls": ["not a link", "http://127.0.0.1/mirror"], "dir": "/d", "file_name": "wanted.bin",
        "checksum": "md5=0123456789ABCDEF0123456789abcdef", "status": "queued", "added_at": 1}]})");
    ASSERT_TRUE(engine_.wait_started(1));
    const auto job = engine_.job(0);
    ASSERT_EQ(job->job.urls.size(), 1u);
    EXPECT_EQ(job->job.urls[0].href(), "http://127.0.0.1/mirror");
    EXPECT_EQ(job->job.dir, fs::path("/d"));
    EXPECT_EQ(job->job.file_name, std::optional<std::string>("wanted.bin"));
    ASSERT_TRUE(job->job.checksum.has_value());
    EXPECT_EQ(job->job.checksum->hex, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(job->options.initial_connections, 4u);
    EXPECT_EQ(job->options.connections_per_route, 4u);
    EXPECT_NE(job->options.runtime, nullptr);  // the one load made, shared by every job
    EXPECT_EQ(job->control.borrow(), JobControl::run);
}

// ---- Concurrency ----

TEST_F(ManagerTest, ConcurrentAddsGetConsecutiveIdsAndAllReachTheFile) {
    auto m = load();
    constexpr int threads = 8, per_thread = 50;
    std::vector<std::vector<std::uint64_t>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                ids[t].push_back(
                    m->add(link("http://127.0.0.1/t" + std::to_string(t) + "/" + std::to_string(i), true)).value());
        });
    for (auto& w : workers) w.join();
    std::set<std::uint64_t> all;
    for (const auto& v : ids) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(all.size(), std::size_t(threads * per_thread));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint64_t(threads * per_thread));
    managers_.clear();
    auto reloaded = load();
    EXPECT_EQ(reloaded->list().size(), std::size_t(threads * per_thread));
    EXPECT_EQ(reloaded->add(link("http://127.0.0.1/last", true)).value(), std::uint64_t(threads * per_thread + 1));
}

// ---- With the transfer engine ----

// The manager running the transfer engine itself over the system's default route, against the
// test server. Each load on the same state folder stands for the next start of the program.
class EngineRunTest : public ::testing::Test {
protected:
    EngineRunTest() : work_(asio::make_work_guard(io_)) {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~EngineRunTest() override {
        managers_.clear();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    fs::path downloads() const { return dir_ / "downloads"; }

    // `run` stands in for the transfer engine when given.
    std::shared_ptr<Manager> load(RunDownload run = {}) {
        ManagerParts parts;
        parts.run_download = std::move(run);
        parts.start_routes = [this](std::shared_ptr<NetworkLimiters> limiters, WatchReceiver<Networks>) {
            auto [tx, rx] = make_watch(std::vector<Route>{default_route(*limiters)});
            routes_.push_back(std::move(tx));
            return rx;
        };
        parts.runtime = test::test_runtime();
        auto loaded = Manager::load(io_.get_executor(), dir_ / "state", downloads(), std::move(parts));
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
        managers_.push_back(*loaded);
        return *loaded;
    }

    // The item's view once `pred` holds for it; none when it does not within 30 s.
    static std::optional<ItemView> wait_for(Manager& m, std::uint64_t id,
                                            const std::function<bool(const ItemView&)>& pred) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& v : m.list())
                if (v.id == id && pred(v)) return v;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::vector<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads())) names.insert(e.path().filename().string());
        return {names.begin(), names.end()};
    }

    // A manager that runs up to 16 downloads at once, each on up to 4 connections.
    std::shared_ptr<Manager> load_for_many(RunDownload run = {}) {
        auto m = load(std::move(run));
        Settings settings = m->get_settings();
        settings.max_concurrent = 16;
        settings.connections_per_network = 4;
        EXPECT_TRUE(m->set_settings(settings));
        return m;
    }

    // Every item once none is queued or running; none when that does not come within 120 s.
    static std::optional<std::vector<ItemView>> settled(Manager& m) {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            auto items = m.list();
            if (std::none_of(items.begin(), items.end(), [](const ItemView& v) {
                    return v.status == Status::queued || v.status == Status::running;
                }))
                return items;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Each item completed with the bytes of its own link, under a name of its own, and the
    // folder holds those files and nothing else.
    void expect_each_has_its_own_file(const std::vector<ItemView>& items,
                                      const std::map<std::uint64_t, const test::Content*>& sources) {
        std::set<std::string> names;
        for (const ItemView& v : items) {
            ASSERT_EQ(v.status, Status::completed) << v.id << ": " << v.error.value_or("");
            ASSERT_TRUE(v.path);
            EXPECT_EQ(v.path->parent_path(), downloads());
            EXPECT_EQ(v.file_name, v.path->filename().string()) << "the shown name is the file's";
            EXPECT_TRUE(test::read_file(*v.path) == sources.at(v.id)->all()) << v.id << " " << *v.path;
            names.insert(v.path->filename().string());
        }
        EXPECT_EQ(names.size(), items.size()) << "every download has a file of its own";
        // A finished download's journal goes right after the save that records it.
        auto extra = [&] {
            std::vector<std::string> left;
            for (const std::string& name : entries())
                if (!names.count(name)) left.push_back(name);
            return left;
        };
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!extra().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(extra(), std::vector<std::string>{}) << "left behind";
    }

    // Waits for the event that shows the item completed: it comes after the save that records
    // the completion, whether that save worked or not. False when none comes within 60 s.
    bool completed_event(BroadcastReceiver<Event>& rx, std::uint64_t id) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            auto future = asio::co_spawn(io_, rx.recv(), asio::use_future);
            if (future.wait_for(end - now) != std::future_status::ready) return false;
            auto got = future.get();
            if (got.kind == BroadcastRecvKind::closed) return false;
            if (got.kind != BroadcastRecvKind::message) continue;
            const auto* view = std::get_if<ItemView>(&*got.value);
            if (view && view->id == id && view->status == Status::completed) return true;
        }
        return false;
    }

    // The status of the item in the state file on disk; none when it is not there.
    std::optional<Status> saved_status(std::uint64_t id) const {
        auto saved = read_saved(test::read_file(dir_ / "state" / std::string(state_file_name)));
        if (!saved) return std::nullopt;
        for (const Record& r : saved->items)
            if (r.id == id) return r.status;
        return std::nullopt;
    }

    test::TempDir dir_;
    test::TestServer server;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::array<std::thread, 2> threads_;
    std::vector<WatchSender<std::vector<Route>>> routes_;
    std::vector<std::shared_ptr<Manager>> managers_;
};

TEST_F(EngineRunTest, ANumberedNameKeepsItsFilesAndItsProgressOverPausesAndARestart) {
    const std::uint64_t size = 24 << 20;
    const auto content = test::Content::seeded(size, 31);
    server.file("/big.bin", {.content = content, .rate = 1 << 20});
    fs::create_directories(downloads());
    test::write_file(downloads() / "big.bin", "an earlier file of that name");
    const std::vector<std::string> partial_files = {"big (1).bin.wendaro", "big (1).bin.wendaro-journal", "big.bin"};
    const fs::path journal = downloads() / "big (1).bin.wendaro-journal";

    auto m = load();
    Settings settings = m->get_settings();
    settings.connections_per_network = 2;
    ASSERT_TRUE(m->set_settings(settings));
    NewDownload request;
    request.urls = {server.url("/big.bin")};
    const std::uint64_t id = m->add(request).value();

    // Runs the download until `beyond` bytes are in, checking that it went on from the bytes
    // its journal held, and pauses it there.
    RangeSet held;
    auto run_until = [&](Manager& on, std::uint64_t beyond) {
        const std::size_t asked_before = server.requests().size();
        auto first =
            wait_for(on, id, [](const ItemView& v) { return v.snapshot && v.snapshot->phase == Phase::downloading; });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->snapshot->file_name, "big (1).bin");
        EXPECT_GE(first->done, held.total()) << "it starts from the bytes on disk";
        ASSERT_TRUE(wait_for(on, id, [&](const ItemView& v) { return v.done >= beyond; }));
        ASSERT_TRUE(on.pause(id));
        ASSERT_TRUE(wait_for(on, id, [](const ItemView& v) { return v.status == Status::paused; }));
        EXPECT_EQ(test::ranges_asked_again(server.requests(), asked_before, held), std::vector<std::string>{});
        EXPECT_EQ(entries(), partial_files);
        auto kept = read_journal(journal);
        ASSERT_TRUE(kept);
        EXPECT_GE(kept->done.total(), beyond - (2u << 20)) << "only bytes still in memory at the pause are lost";
        held = kept->done;
    };
    run_until(*m, 3 << 20);
    ASSERT_TRUE(m->resume(id));
    run_until(*m, 6 << 20);

    // The next start, on the same state folder, once the first manager's last save is on disk:
    // a job's end is shown before the save that records it, and two managers never share a
    // state folder (the program's single-instance lock sees to that).
    const auto saved_paused = [&] {
        auto saved = read_saved(test::read_file(dir_ / "state" / std::string(state_file_name)));
        return saved && saved->items.size() == 1 && saved->items[0].status == Status::paused;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!saved_paused() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(saved_paused());
    auto again = load();
    ASSERT_TRUE(again->resume(id));
    run_until(*again, 9 << 20);
    server.lift_rates();
    ASSERT_TRUE(again->resume(id));
    auto done = wait_for(*again, id, [](const ItemView& v) { return v.status == Status::completed; });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, std::optional(downloads() / "big (1).bin"));
    EXPECT_EQ(done->file_name, "big (1).bin");
    // The journal goes right after the save that records the completion.
    const std::vector<std::string> left = {"big (1).bin", "big.bin"};
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         entries() != left && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(entries(), left);
    EXPECT_EQ(test::read_file(downloads() / "big (1).bin"), content.all());
}

// A long list makes every save of it slow. Under a global limit and beside a download that
// keeps running, a download resumed there is started as soon as its own save is done: it
// reports at once and shows a rate soon after, however long the saves take.
TEST_F(EngineRunTest, AResumedDownloadStartsOnceItsOwnSaveIsDoneBesideARunningOneUnderAGlobalLimit) {
    server.file("/a.bin", {.content = test::Content::seeded(64 << 20, 41), .rate = 128 << 10});
    server.file("/b.bin", {.content = test::Content::seeded(64 << 20, 42), .rate = 128 << 10});
    Saved saved;
    saved.settings.download_dir = downloads();
    saved.settings.speed_limit = 512 << 10;
    for (std::uint64_t id = 1; id <= 25'000; ++id) {
        Record r;
        r.id = id;
        r.urls = {"http://example.com/files/" + std::to_string(id) + "/a-long-enough-name.iso"};
        r.dir = downloads();
        r.status = Status::completed;
        r.path = downloads() / (std::to_string(id) + ".iso");
        r.size = r.done = id << 20;
        r.shown_name = std::to_string(id) + ".iso";
        saved.items.push_back(std::move(r));
    }
    saved.next_id = saved.items.size() + 1;
    fs::create_directories(dir_ / "state");
    test::write_file(dir_ / "state" / std::string(state_file_name), write_saved(saved).value());
    auto m = load();
    // Waits on the events, as the page does: the list itself is slow to copy.
    auto events = m->subscribe();
    const auto until = [&](std::uint64_t id, const std::function<bool(const ItemView&)>& pred) {
        for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            auto future = asio::co_spawn(io_, events.recv(), asio::use_future);
            if (future.wait_until(end) != std::future_status::ready) return false;
            auto got = future.get();
            if (got.kind == BroadcastRecvKind::lagged) continue;
            if (got.kind != BroadcastRecvKind::message) return false;
            const auto* view = std::get_if<ItemView>(&*got.value);
            if (view != nullptr && view->id == id && pred(*view)) return true;
        }
        return false;
    };
    NewDownload request;
    request.urls = {server.url("/a.bin")};
    const std::uint64_t a = m->add(request).value();
    request.urls = {server.url("/b.bin")};
    const std::uint64_t b = m->add(request).value();
    const auto moving = [](const ItemView& v) { return v.snapshot && v.snapshot->rate > 0; };
    ASSERT_TRUE(until(a, moving));
    ASSERT_TRUE(until(b, moving));
    using std::chrono::milliseconds;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(m->pause(b));
        ASSERT_TRUE(until(b, [](const ItemView& v) { return v.status == Status::paused; }));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(m->resume(b));
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(until(b, [](const ItemView& v) { return v.snapshot.has_value(); }));
        const auto reported = std::chrono::steady_clock::now();
        ASSERT_TRUE(until(b, moving));
        const auto shown = std::chrono::steady_clock::now();
        const auto save = std::chrono::duration_cast<milliseconds>(answered - asked);
        const auto start = std::chrono::duration_cast<milliseconds>(reported - answered);
        const auto rate = std::chrono::duration_cast<milliseconds>(shown - answered);
        // Before, the start waited for one more save of the list.
        EXPECT_LT(start, save / 2 + 50ms) << "round " << round << ": its save took " << save.count() << " ms";
        EXPECT_LT(rate, save / 2 + 2s) << "round " << round << ": its save took " << save.count() << " ms";
    }
    EXPECT_TRUE(until(a, moving)) << "the other download goes on";
}

// Many downloads into one folder: downloads that want one name at the same moment, the same
// link added more than once, a name taken by another file while they run, and a stop between
// the move of a finished file into place and the save that records it. Each ends with its own
// server file's bytes under a name of its own, with nothing left behind.

TEST_F(EngineRunTest, SixteenDifferentFilesOfOneNameAtOnceEachEndWithTheirOwnBytes) {
    std::vector<test::Content> contents;
    for (int i = 0; i < 16; ++i) contents.push_back(test::Content::seeded((1 << 20) + 4096 * i, 100 + i));
    for (int i = 0; i < 16; ++i)
        server.file("/" + std::to_string(i) + "/same.bin", {.content = contents[i], .rate = 4 << 20});
    auto m = load_for_many();
    std::map<std::uint64_t, const test::Content*> sources;
    for (int i = 0; i < 16; ++i) {
        NewDownload request;
        request.urls = {server.url("/" + std::to_string(i) + "/same.bin")};
        sources[m->add(request).value()] = &contents[i];
    }
    auto items = settled(*m);
    ASSERT_TRUE(items) << "the downloads did not end";
    expect_each_has_its_own_file(*items, sources);
}

TEST_F(EngineRunTest, TheSameLinkAddedFourTimesAtOnceGivesFourWholeFiles) {
    const auto content = test::Content::seeded(6 << 20, 7);
    server.file("/twice.bin", {.content = content, .etag = std::string("\"t\""), .rate = 4 << 20});
    auto m = load_for_many();
    std::map<std::uint64_t, const test::Content*> sources;
    for (int i = 0; i < 4; ++i) {
        NewDownload request;
        request.urls = {server.url("/twice.bin")};
        sources[m->add(request).value()] = &content;
    }
    auto items = settled(*m);
    ASSERT_TRUE(items) << "the downloads did not end";
    expect_each_has_its_own_file(*items, sources);
}

TEST_F(EngineRunTest, DownloadsThatFinishOntoANameTakenMeanwhileMoveOnWithoutReplacingIt) {
    // one.bin and one (1).bin are the two downloads' names. While they run, a file named one.bin
    // appears: the download of that name moves on to one (1).bin, the other's name, and
    // whichever of the two gets there second moves on again.
    const auto first = test::Content::seeded(2 << 20, 11);
    const auto second = test::Content::seeded(6 << 20, 12);
    server.file("/a/one.bin", {.content = first, .rate = 2 << 20});
    server.file("/b/one.bin", {.content = second, .rate = 2 << 20});
    auto m = load_for_many();
    std::map<std::uint64_t, const test::Content*> sources;
    for (const auto& [path, content] : {std::pair{"/a/one.bin", &first}, std::pair{"/b/one.bin", &second}}) {
        NewDownload request;
        request.urls = {server.url(path)};
        sources[m->add(request).value()] = content;
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!(fs::exists(downloads() / "one.bin.wendaro") && fs::exists(downloads() / "one (1).bin.wendaro")) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    test::write_file(downloads() / "one.bin", "mine");
    auto items = settled(*m);
    ASSERT_TRUE(items) << "the downloads did not end";
    EXPECT_EQ(test::read_file(downloads() / "one.bin"), "mine");
    fs::remove(downloads() / "one.bin");
    expect_each_has_its_own_file(*items, sources);
    std::set<std::string> names;
    for (const ItemView& v : *items) names.insert(v.file_name);
    EXPECT_TRUE(names == (std::set<std::string>{"one (1).bin", "one (1) (1).bin"}) ||
                names == (std::set<std::string>{"one (1).bin", "one (2).bin"}))
        << *names.begin() << ", " << *names.rbegin();
}

TEST_F(EngineRunTest, AStopBetweenTheMoveIntoPlaceAndTheSaveFindsTheFileCompleteAtTheNextStart) {
    const auto content = test::Content::seeded(6 << 20, 13);
    server.file("/stop.bin", {.content = content, .etag = std::string("\"s\"")});
    // The first start's engine moves the finished file into place, and the program stops
    // before the manager hears of it: the job never returns.
    std::atomic<bool> moved{false};
    RunDownload stops_after_the_move = [&](Job job, DownloadOptions options, RoutesReceiver routes,
                                           WatchReceiver<JobControl> control,
                                           ProgressSink sink) -> asio::awaitable<Result<Outcome, EngineError>> {
        auto r = co_await run_download(std::move(job), std::move(options), std::move(routes), std::move(control),
                                       std::move(sink));
        moved = r && std::holds_alternative<Completed>(*r);
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return r;
    };
    NewDownload request;
    request.urls = {server.url("/stop.bin")};
    const std::uint64_t id = load_for_many(stops_after_the_move)->add(request).value();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!moved && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(moved);
    const std::size_t asked = server.requests().size();

    auto again = load_for_many();
    auto items = settled(*again);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().id, id);
    EXPECT_EQ(server.requests().size(), asked) << "nothing fetched again";
    std::map<std::uint64_t, const test::Content*> sources{{id, &content}};
    expect_each_has_its_own_file(*items, sources);
    EXPECT_EQ(items->front().path, std::optional(downloads() / "stop.bin"));
}

// The save that records a completion fails (the state folder's volume is full): the journal
// that lists every byte stays beside the file, so that a start from the state on disk finds
// the file in place, and it goes with the next save that works: that of a later change in the
// same run, or that of the completion found at the next start.
TEST_F(EngineRunTest, ACompletionWhoseSaveFailsKeepsItsJournalUntilALaterSaveRecordsIt) {
    test::SmallVolume volume(dir_ / "state", 64 << 10);
    if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "saved at the next start" : "saved by a later change");
        const std::string name = restart ? "next.bin" : "later.bin";
        const auto content = test::Content::seeded(6 << 20, restart ? 15 : 14);
        server.file("/" + name, {.content = content, .etag = std::string("\"c\"")});
        const fs::path journal = downloads() / (name + ".wendaro-journal");

        auto m = load();
        auto rx = m->subscribe();
        NewDownload request;
        request.urls = {server.url("/" + name)};
        const std::uint64_t id = m->add(request).value();
        volume.fill();
        ASSERT_TRUE(completed_event(rx, id));
        EXPECT_NE(saved_status(id), std::optional(Status::completed));
        auto kept = read_journal(journal);
        ASSERT_TRUE(kept) << "the journal stays while the completion is not saved";
        EXPECT_EQ(kept->done.gaps(content.size), RangeSet{});

        fs::remove(volume.path() / "filler");
        const std::size_t asked = server.requests().size();
        std::shared_ptr<Manager> saving = m;
        if (restart) {
            // The first run makes no change any more; the next one starts from the state on disk.
            saving = load();
            auto items = settled(*saving);
            ASSERT_TRUE(items);
            EXPECT_EQ(server.requests().size(), asked) << "nothing fetched again";
        } else {
            ASSERT_TRUE(m->set_settings(m->get_settings()));
        }
        EXPECT_EQ(saved_status(id), std::optional(Status::completed));
        for (const auto end = std::chrono::steady_clock::now() + 10s;
             fs::exists(journal) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(fs::exists(journal)) << "the journal goes once the completion is saved";
        EXPECT_EQ(test::read_file(downloads() / name), content.all());
    }
}

}  // namespace
}  // namespace wendaro
