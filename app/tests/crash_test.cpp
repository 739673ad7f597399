// The program killed (SIGKILL) in the middle of a download and started again on the same state
// folder, each time as a process of its own on a virtual display (Xvfb) of the test's.
#include "engine/journal.hpp"
#include "engine/record.hpp"
#include "platform/os/files.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process started by the test, ended by it (SIGKILL when nothing else did) and reaped.
class Child {
public:
    // Starts argv[0] (looked up in PATH) with `env`; with `fd3`, the child's descriptor 3 is it
    // and its output goes nowhere.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd3 = -1) {
        // posix_spawnp takes arrays of mutable char* ending in a null pointer; these pointers
        // borrow the strings of `argv` and `env`, which outlive the call, so the casts only fit
        // the signature.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> vars;
        for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
        vars.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The dup2 makes the given descriptor the child's descriptor 3 (where Xvfb's -displayfd 3
        // writes), and opening /dev/null on 1 and 2 keeps that child's output out of the test's
        // log.
        if (fd3 >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd3, 3);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // A failed spawn leaves pid_ at -1, so started() is false and end() does nothing; the
        // child's environment is exactly `env`, with nothing taken from the test's own.
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Killing in the destructor means an assertion that returns early still leaves no program or
    // display running.
    ~Child() { end(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and waits until the process has ended.
    void end(int signal) {
        // Because pid_ becomes -1 once the process is reaped, calling end again, or the destructor
        // after an explicit end, sends no further signal.
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        // waitpid is retried only when a signal interrupts it; reaping here keeps the ended
        // process from staying behind as a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The state letter and the parent of a process, from /proc; none when it is gone.
std::optional<std::pair<char, pid_t>> process_stat(pid_t pid) {
    // The whole of /proc/<pid>/stat is read; a process that is gone gives an empty text, which
    // fails the parse below.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')'
    // marks where the fixed fields begin: state, then parent pid. For example "1234 (a b) S 1"
    // gives {'S', 1}.
    const auto close = text.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return std::nullopt;
    return std::pair{state, static_cast<pid_t>(parent)};
}

// A zombie has ended but is not yet reaped, so it counts as not running.
bool running(pid_t pid) {
    auto stat = process_stat(pid);
    return stat && stat->first != 'Z';
}

// Every process below `pid` now.
std::vector<pid_t> descendants(pid_t pid) {
    // A snapshot of (pid, parent) pairs for every numeric entry of /proc; entries such as "self"
    // are skipped.
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto stat = process_stat(std::stoi(name))) parents.emplace_back(std::stoi(name), stat->second);
    }
    std::vector<pid_t> found;
    // Breadth-first walk: step 0 collects the direct children of `pid`, step i the children of
    // found[i-1]. The bound is read again on each pass, so the walk ends once every found process
    // has been scanned. A process that ended between listing and reading is left out.
    for (std::size_t i = 0; i <= found.size(); ++i) {
        const pid_t parent = i == 0 ? pid : found[i - 1];
        for (auto [child, of] : parents)
            if (of == parent) found.push_back(child);
    }
    return found;
}

// Polls every 20 ms until `done` holds or `patience` runs out; the last check after the deadline
// still counts a condition met during the final sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class ProgramCrash : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef WENDARO_BINARY
        GTEST_SKIP() << "the program is not built";
#else
        // Xvfb picks a free display and writes its number and a newline to descriptor 3, which is
        // the pipe's write end here.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        display_.emplace(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=" + path_variable()}, fds[1]);
        ::close(fds[1]);
        // The parent's copy of the write end is closed first, so if Xvfb dies the read sees end of
        // file instead of blocking; reading stops at the newline.
        std::string number;
        char c;
        while (display_->started() && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        // An empty number means Xvfb could not start or wrote nothing, so the test is skipped
        // rather than failed.
        if (number.empty()) GTEST_SKIP() << "no virtual display (Xvfb) here";
        display_name_ = ":" + number;
        fs::create_directories(state());
        // The state folder gets owner-only access before the program first starts.
        fs::permissions(state(), fs::perms::owner_all);
#endif
    }

    // Falls back to a fixed search path when the test runs without PATH.
    static std::string path_variable() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    fs::path state() const { return root_ / "state"; }

    // Starts the program on the test's display and state folder.
    std::unique_ptr<Child> start_program() {
#ifdef WENDARO_BINARY
        // Only PATH comes from outside; HOME, the XDG folders and the state folder all lie under
        // the test's temporary root, so both runs see the same state and none of the user's.
        const fs::path& r = root_.path();
        return std::make_unique<Child>(
            std::vector<std::string>{WENDARO_BINARY},
            std::vector<std::string>{
                "PATH=" + path_variable(), "HOME=" + (r / "home").string(),
                "XDG_CONFIG_HOME=" + (r / "config").string(), "XDG_DATA_HOME=" + (r / "data").string(),
                "XDG_CACHE_HOME=" + (r / "cache").string(), "WENDARO_STATE_DIR=" + state().string(),
                "DISPLAY=" + display_name_, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "GSETTINGS_BACKEND=memory",
                "NO_AT_BRIDGE=1"});
#else
        return nullptr;
#endif
    }

    // Kills the program at once, then waits for the WebKit processes it started to end, so
    // that nothing writes into the test's folders after it.
    static void kill_program(Child& program) {
        // The helpers are listed before the kill: once the program is gone they are reparented and
        // no longer show up below its pid.
        const std::vector<pid_t> helpers = descendants(program.pid());
        program.end(SIGKILL);
        const auto gone = [&] { return std::none_of(helpers.begin(), helpers.end(), running); };
        // Helpers still running after 10 s are killed outright.
        if (!wait_until(gone, 10s))
            for (pid_t p : helpers) ::kill(p, SIGKILL);
    }

    // Gives none while downloads.json is missing or does not parse, for example when it is read
    // mid-write, so a polling caller just tries again.
    std::optional<Saved> saved_state() const {
        auto text = read_whole_file(state() / "downloads.json");
        if (!text) return std::nullopt;
        auto saved = read_saved(*text);
        if (!saved) return std::nullopt;
        return std::move(*saved);
    }

    test::TempDir root_;
    std::optional<Child> display_;
    std::string display_name_;
};

// Names go through a set, so the result comes out sorted and the comparison does not depend on
// directory order.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
}

TEST_F(ProgramCrash, ADownloadUnderANumberedNameGoesOnUnderItFromItsJournalAfterAKill) {
    // 32 MiB served at 1 MiB/s takes about 32 s, which leaves time to kill the program part-way
    // through.
    const std::uint64_t size = 32 << 20;
    const auto content = test::Content::seeded(size, 41);
    test::TestServer server;
    server.file("/big.bin", {.content = content, .rate = 1 << 20});
    const fs::path downloads = root_ / "downloads";
    fs::create_directories(downloads);
    // With big.bin already taken, the download is expected under the numbered name big (1).bin,
    // with its journal beside it.
    test::write_file(downloads / "big.bin", "an earlier file of that name");
    // A download added in an earlier run and not yet started, on two connections.
    Saved saved;
    saved.settings.download_dir = downloads;
    saved.settings.connections_per_network = 2;
    saved.next_id = 2;
    Record record;
    record.id = 1;
    record.urls = {server.url("/big.bin")};
    record.dir = downloads;
    record.status = Status::queued;
    record.added_at = 1;
    record.shown_name = "big.bin";
    saved.items = {record};
    test::write_file(state() / "downloads.json", write_saved(saved).value());

    const fs::path journal = downloads / "big (1).bin.wendaro-journal";
    auto first = start_program();
    ASSERT_TRUE(first->started());
    // Waits until the journal records at least 3 MiB as done.
    const bool progressed = wait_until(
        [&] {
            auto j = read_journal(journal);
            return j && j->done.total() >= (3u << 20);
        },
        60s);
    kill_program(*first);
    ASSERT_TRUE(progressed) << "no journal of 3 MiB under big (1).bin";
    // The journal is read again after the kill, so `held` is what survived the crash.
    const auto held = read_journal(journal);
    ASSERT_TRUE(held);

    // Rates are lifted and the request count noted, so only the second run's requests are checked
    // against the ranges the journal held.
    server.lift_rates();
    const std::size_t asked_before = server.requests().size();
    auto second = start_program();
    ASSERT_TRUE(second->started());
    const bool completed = wait_until(
        [&] {
            auto now = saved_state();
            return now && now->items.size() == 1 && now->items[0].status == Status::completed;
        },
        60s);
    kill_program(*second);
    ASSERT_TRUE(completed) << "the download did not complete after the restart";

    EXPECT_EQ(test::ranges_asked_again(server.requests(), asked_before, held->done), std::vector<std::string>{})
        << "the restart fetched again bytes the journal held";
    // Only the earlier file and the finished one remain; no other file, such as the journal, is
    // left in the folder.
    EXPECT_EQ(entries_of(downloads), (std::vector<std::string>{"big (1).bin", "big.bin"}));
    auto file = read_whole_file(downloads / "big (1).bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(*file == content.all()) << "the file's bytes differ";
    // The saved record points at the numbered name.
    EXPECT_EQ(saved_state()->items[0].path, std::optional(downloads / "big (1).bin"));
}

}  // namespace
}  // namespace wendaro
