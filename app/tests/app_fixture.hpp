// A set-up application on a temporary state folder: the real manager, bridge and event
// forwarder on a two-thread runtime, with the events the page would get recorded in order.
#pragma once

#include "app/commands.hpp"
#include "app/state.hpp"
#include "platform/base/json.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendaro::test {

inline constexpr auto patience = std::chrono::seconds(10);  // bound of every wait

struct PageEvent {
    std::string name;
    std::string payload;
    bool operator==(const PageEvent&) const = default;
};

// What the page would receive, in order.
class EventLog {
public:
    EventSink sink() {
        return [this](std::string_view name, std::string payload) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back({std::string(name), std::move(payload)});
            }
            changed_.notify_all();
        };
    }
    std::vector<PageEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Waits until an event from index `from` on satisfies `match`; gives its index, or -1.
    long wait_for(std::size_t from, const std::function<bool(const PageEvent&)>& match) {
        std::unique_lock lock(mutex_);
        long found = -1;
        changed_.wait_for(lock, patience, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    found = static_cast<long>(i);
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PageEvent> events_;
};

class Runtime {
public:
    Runtime() : work_(boost::asio::make_work_guard(io_)) {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::array<std::thread, 2> threads_;
};

// GLib reads the XDG user folders once per process: point it at a folder without them, so
// the default download folder is ~/Downloads (see AppFixture::home), or the one inside the
// state folder.
inline void without_xdg_user_dirs() {
    static const bool done = [] { return ::setenv("XDG_CONFIG_HOME", "/nonexistent/wendaro-test-config", 1) == 0; }();
    (void)done;
}

inline constexpr std::array<std::uint16_t, 1> ANY_PORT = {0};

class AppFixture : public ::testing::Test {
protected:
    AppFixture() { without_xdg_user_dirs(); }

    // HOME during set-up: a folder that is not there unless a test makes it, so that the
    // default download folder is the one inside the state folder.
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path state_dir() const { return dir_ / "state"; }
    std::filesystem::path state_file() const { return state_dir() / "downloads.json"; }

    // Runs set-up with WENDARO_STATE_DIR at `state` (default: state_dir()).
    Result<std::shared_ptr<AppState>> start(std::optional<std::filesystem::path> state = std::nullopt,
                                            SetupOptions options = {.bridge_ports = ANY_PORT, .manager_parts = {}}) {
        ScopedEnv env("WENDARO_STATE_DIR", (state ? *state : state_dir()).c_str());
        ScopedEnv home_env("HOME", home().c_str());
        auto app = setup(runtime_->executor(), log_.sink(), std::move(options));
        if (app) apps_.push_back(*app);
        return app;
    }
    std::shared_ptr<AppState> start_ok() {
        auto app = start();
        EXPECT_TRUE(app) << (app ? "" : app.error().text);
        return app ? *app : nullptr;
    }

    // A command's answer as "ok: JSON" or "err: TEXT", for compact expectations. The arguments
    // are read as the page link reads them: lone surrogates marked, text that does not parse
    // taken as no keys.
    static std::string call(AppState& app, std::string_view name, std::string_view args = "{}") {
        auto parsed = json::parse(args, json::ParseOptions{.mark_lone_surrogates = true});
        auto answer = dispatch_command(app, name, parsed ? *parsed : json::Value{});
        if (!answer) return "unknown";
        return (answer->ok ? "ok: " : "err: ") + answer->text;
    }

    TempDir dir_;
    EventLog log_;
    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>();
    std::vector<std::shared_ptr<AppState>> apps_;
};

}  // namespace wendaro::test
