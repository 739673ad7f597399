// The developer tool's download, run as its own process against the test server: killed with
// SIGKILL in the middle it resumes from its journal and fetches again only what the journal
// did not list; SIGINT pauses it, writing a journal of everything that reached the file.
#include "engine/hash.hpp"
#include "engine/journal.hpp"
#include "engine/ranges.hpp"
#include "platform/base/json.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run of the tool, its output in files; killed and reaped when the object goes.
class Tool {
public:
    Tool(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) : out_(out), err_(err) {
        std::vector<std::string> all{WENDARO_DEV_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Tool() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return pid_ > 0; }
    // What it wrote to stderr and the last line it printed, for failure messages.
    std::string errors() const {
        const std::string out = test::read_file(out_);
        const std::size_t last = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
        return test::read_file(err_) + (last == std::string::npos ? out : out.substr(last + 1));
    }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The wait status once the process ended within `limit`; none when it did not.
    std::optional<int> wait(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r < 0 || Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Every line the tool printed, as parsed JSON.
    std::vector<json::Value> lines() const {
        std::vector<json::Value> out;
        const std::string text = test::read_file(out_);
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t at = text.find('\n', from);
            if (at == std::string::npos) at = text.size();
            if (auto v = json::parse(std::string_view(text).substr(from, at - from))) out.push_back(std::move(*v));
            from = at + 1;
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    fs::path out_;
    fs::path err_;
};

// The first byte of `file` outside `listed` that is not zero: a byte written there (the
// content has no long runs of zeros, and the partial file starts as a hole).
std::optional<std::uint64_t> unlisted_byte(const std::string& file, const RangeSet& listed) {
    for (const auto& g : listed.gaps(file.size()).ranges) {
        const std::size_t at = file.find_first_not_of('\0', g.start);
        if (at != std::string::npos && at < g.end) return at;
    }
    return std::nullopt;
}

bool overlaps(const RangeSet& set, std::uint64_t start, std::uint64_t end) {
    for (const auto& r : set.ranges)
        if (r.start < end && start < r.end) return true;
    return false;
}

// A file of a few tens of MiB served with a rate cap per connection, so that a run can be
// stopped in the middle; the cap can be lifted for the run that finishes it.
class ToolDownload : public ::testing::Test {
protected:
    static constexpr std::uint64_t size = 24 << 20;
    static constexpr std::uint64_t capped_rate = 1 << 20;  // bytes/s per connection

    test::TempDir dir;
    test::TestServer server;
    test::Content content = test::Content::seeded(size, 91);
    fs::path out_dir = dir.path() / "out";
    fs::path partial = out_dir / "f.bin.wendaro";
    fs::path journal = out_dir / "f.bin.wendaro-journal";
    int runs = 0;
    std::string digest;  // SHA-256 of the content, given to every run as its checksum

    void SetUp() override { digest = test::sha256_hex(content); }

    void serve(std::uint64_t rate) {
        server.file("/f.bin", {.content = content, .etag = std::string("\"k9\""), .rate = rate});
    }

    // The same command every time: the checksum, four connections on the system route,
    // snapshots on.
    std::unique_ptr<Tool> start() {
        ++runs;
        const std::string n = std::to_string(runs);
        return std::make_unique<Tool>(
            std::vector<std::string>{"download", server.url("/f.bin"), "--dir", out_dir.string(), "--checksum",
                                     "sha256:" + digest, "--connections", "4", "--networks", "system", "--progress"},
            dir.path() / ("out" + n + ".jsonl"), dir.path() / ("err" + n + ".txt"));
    }

    // Waits until the tool's journal lists at least `bytes` flushed bytes.
    std::optional<Journal> journal_with(std::uint64_t bytes, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto j = read_journal(journal);
            if (j && j->done.total() >= bytes) return j;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Runs the command again, unthrottled, to completion and checks that it resumed from
    // `flushed`: the right file, and no byte the journal listed fetched again.
    void finish_from(const RangeSet& flushed) {
        serve(0);
        const std::size_t before = server.requests().size();
        auto tool = start();
        ASSERT_TRUE(tool->started());
        auto status = tool->wait(120s);
        ASSERT_TRUE(status) << "the resumed run did not finish";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool->errors();

        auto lines = tool->lines();
        ASSERT_FALSE(lines.empty());
        const json::Value& summary = lines.back();
        ASSERT_EQ(summary.kind, json::Kind::object);
        std::vector<std::string> keys;
        for (const auto& m : summary.members) keys.push_back(m.first);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"outcome", "path", "size", "seconds", "bytes_per_sec", "routes", "error"}));
        EXPECT_EQ(summary.find("outcome")->text, "completed");
        EXPECT_EQ(summary.find("path")->text, (out_dir / "f.bin").string());
        EXPECT_EQ(summary.find("size")->unsigned_integer, size);
        EXPECT_TRUE(summary.find("error")->is_null());
        const json::Value& routes = *summary.find("routes");
        ASSERT_EQ(routes.elements.size(), 1u);
        EXPECT_EQ(routes.elements[0].find("id")->text, "default");
        EXPECT_GE(routes.elements[0].find("bytes")->unsigned_integer, size - flushed.total());

        auto got = hash_file(out_dir / "f.bin", HashAlgo::sha256);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, digest);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(partial));

        // What this run asked for: the resume probe's two single bytes, then only gaps.
        auto requests = server.requests();
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(*requests[before].header("range"), "bytes=0-0");  // the probe of a resumed download
        RangeSet served;
        std::uint64_t sent = 0;
        std::vector<ByteRange> bodies;  // the body bytes each answer sent, by start
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto& r = requests[i];
            const std::string* range = r.header("range");
            if (range && (*range == "bytes=0-0" || *range == "bytes=1-1")) {
                EXPECT_LE(r.body_sent, 1u);
                continue;
            }
            EXPECT_FALSE(overlaps(flushed, r.body_start, r.body_start + r.body_sent))
                << "fetched again " << r.body_start << "+" << r.body_sent << " that the journal listed";
            served.insert(r.body_start, r.body_start + r.body_sent);
            sent += r.body_sent;
            if (r.body_sent > 0) bodies.push_back({r.body_start, r.body_start + r.body_sent});
        }
        EXPECT_EQ(served, flushed.gaps(size));
        // A split of a running range sends the bytes in flight past the split twice: the answer
        // for the part split off starts inside the body still going out to the connection it
        // was taken from. So at most one answer per split starts inside bytes already sent, and
        // without a split every byte went out once. The splits are counted in the last report
        // with route figures, the main loop's, made once the file was complete; the verifying
        // report after it carries neither route figures nor a split count.
        std::uint64_t steals = 0;
        for (const auto& line : lines)
            if (const json::Value* s = line.find("snapshot"); s && !s->find("routes")->elements.empty())
                steals = s->find("steals")->unsigned_integer;
        std::sort(bodies.begin(), bodies.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
        std::uint64_t sent_again = 0, reached = 0;
        for (const auto& b : bodies) {
            if (b.start < reached) ++sent_again;
            reached = std::max(reached, b.end);
        }
        EXPECT_LE(sent_again, steals) << "answers that start inside bytes already sent, without a split for each";
        if (steals == 0) {
            EXPECT_LE(sent, size - flushed.total());
        }
    }
};

TEST_F(ToolDownload, KilledMidwayResumesFromItsJournalAndFetchesOnlyWhatWasNotFlushed) {
    serve(capped_rate);
    RangeSet flushed;
    {
        auto tool = start();
        ASSERT_TRUE(tool->started());
        auto seen = journal_with(2 << 20, 20s);
        ASSERT_TRUE(seen) << "no journal with flushed bytes: " << tool->errors();
        tool->signal(SIGKILL);
        auto status = tool->wait(30s);
        ASSERT_TRUE(status && WIFSIGNALED(*status));
    }
    auto kept = read_journal(journal);
    ASSERT_TRUE(kept);
    flushed = kept->done;
    ASSERT_GE(flushed.total(), std::uint64_t{2} << 20);
    ASSERT_LT(flushed.total(), size) << "the kill came too late";
    EXPECT_EQ(fs::file_size(partial), size);
    finish_from(flushed);
}

TEST_F(ToolDownload, InterruptPausesWithAJournalOfEverythingOnDiskAndTheNextRunCompletes) {
    serve(capped_rate);
    auto tool = start();
    ASSERT_TRUE(tool->started());
    ASSERT_TRUE(journal_with(2 << 20, 20s)) << "no journal with flushed bytes: " << tool->errors();
    // Interrupt while the file holds bytes the journal does not list yet, so that only the
    // journal written by the pause can list them.
    bool ahead = false;
    for (const auto deadline = Clock::now() + 20s; !ahead && Clock::now() < deadline;) {
        auto j = read_journal(journal);
        ahead = j && unlisted_byte(test::read_file(partial), j->done);
        if (!ahead) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ahead) << "the file never got ahead of its journal";
    tool->signal(SIGINT);
    auto status = tool->wait(30s);
    ASSERT_TRUE(status) << "SIGINT did not end the run";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    auto lines = tool->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().find("outcome")->text, "paused");
    EXPECT_TRUE(lines.back().find("path")->is_null());

    auto kept = read_journal(journal);
    ASSERT_TRUE(kept);
    ASSERT_LT(kept->done.total(), size) << "the interrupt came too late";
    EXPECT_GE(kept->done.total(), lines.back().find("size")->unsigned_integer);
    // The journal lists the right bytes, and the pause wrote it after the last piece reached
    // the file: the bytes it does not list were never written.
    const std::string bytes = test::read_file(partial);
    ASSERT_EQ(bytes.size(), size);
    for (const auto& r : kept->done.ranges)
        EXPECT_TRUE(bytes.compare(r.start, r.size(), content.slice(r.start, r.size())) == 0) << r.start;
    const auto unlisted = unlisted_byte(bytes, kept->done);
    EXPECT_FALSE(unlisted) << "byte " << *unlisted << " is on disk but not in the journal";
    tool.reset();
    finish_from(kept->done);
}

TEST(ToolDownloads, TwelveProgramsIntoOneFolderEachEndWithTheirOwnFile) {
    // Twelve different files of one name, each fetched by a program of its own at the same time.
    test::TempDir dir;
    test::TestServer server;
    const fs::path out_dir = dir.path() / "out";
    constexpr int programs = 12;
    std::vector<test::Content> contents;
    for (int i = 0; i < programs; ++i) {
        contents.push_back(test::Content::seeded((2 << 20) + 4096 * i, 200 + i));
        server.file("/" + std::to_string(i) + "/same.bin", {.content = contents.back(), .rate = 4 << 20});
    }
    std::vector<std::unique_ptr<Tool>> tools;
    for (int i = 0; i < programs; ++i) {
        const std::string n = std::to_string(i);
        tools.push_back(std::make_unique<Tool>(
            std::vector<std::string>{"download", server.url("/" + n + "/same.bin"), "--dir", out_dir.string(),
                                     "--connections", "4", "--networks", "system"},
            dir.path() / ("out" + n + ".jsonl"), dir.path() / ("err" + n + ".txt")));
        ASSERT_TRUE(tools.back()->started());
    }
    std::set<std::string> names;
    for (int i = 0; i < programs; ++i) {
        auto status = tools[i]->wait(120s);
        ASSERT_TRUE(status) << i << " did not finish";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << i << ": " << tools[i]->errors();
        auto lines = tools[i]->lines();
        ASSERT_FALSE(lines.empty()) << i;
        ASSERT_EQ(lines.back().find("outcome")->text, "completed") << i << ": " << tools[i]->errors();
        const fs::path path = lines.back().find("path")->text;
        EXPECT_EQ(path.parent_path(), out_dir);
        EXPECT_TRUE(test::read_file(path) == contents[i].all()) << i << ": " << path << " holds another file";
        names.insert(path.filename().string());
    }
    EXPECT_EQ(names.size(), std::size_t{programs});
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(out_dir)) entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, names) << "nothing else is left in the folder";
}

}  // namespace
}  // namespace wendaro
