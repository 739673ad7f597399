/*
 * Tests starting programs and setting the environment with real child processes. It counts this
 * process's children through /proc to prove that started programs are reaped. Each script writes
 * its result to a temporary name and moves it into place, so the test never reads a half-written
 * file.
 */
#include "platform/os/process.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// The processes whose parent is this one (zombies included).
int children() {
    // Counts the entries under /proc whose parent pid, the second field after the command name, is
    // this process.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries under /proc without a readable stat, such as those that are not processes, are
        // skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold blanks, so read after its last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) ++count;
    }
    return count;
}

// Waits at most 10 s for `done`.
void wait_for(const std::function<bool()>& done) {
    // Returns at the deadline whether or not done holds; the checks that follow report any
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(StartProgram, PassesArgumentsUnchangedAndLeavesNoZombie) {
    test::TempDir dir;
    const fs::path out = dir / "args";
    const std::string script =
        "printf '%s|' \"$@\" > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'";
    // With sh -c, the word after the script becomes $0, so $@ is exactly the three arguments, with
    // their blanks, quotes, $ and ; unexpanded.
    ASSERT_TRUE(start_program({"sh", "-c", script, "sh", "a b", "'q' \"d\"", "$HOME;x"}));
    wait_for([&] { return fs::exists(out) && children() == 0; });
    EXPECT_EQ(test::read_file(out), "a b|'q' \"d\"|$HOME;x|");
    // No child is left, running or zombie, which shows the started program was reaped.
    EXPECT_EQ(children(), 0);
}

TEST(StartProgram, AProgramThatCannotStartIsTheSystemsError) {
    auto started = start_program({"wendaro-no-such-program"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "No such file or directory (os error 2)");
    test::TempDir dir;
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    started = start_program({(dir / "not-executable").string()});
    ASSERT_FALSE(started);
    // A file without execute permission fails with EACCES, returned as the system's text.
    EXPECT_EQ(started.error().text, "Permission denied (os error 13)");
}

TEST(SetEnvironment, IsWhatThisProcessAndTheProgramsItStartsRead) {
    constexpr const char* name = "WENDARO_TEST_SET_ENVIRONMENT";
    ASSERT_TRUE(set_environment(name, "first"));
    // The second set replaces the first value, and a value may hold blanks and '='.
    ASSERT_TRUE(set_environment(name, "a b=c"));
    EXPECT_STREQ(std::getenv(name), "a b=c");
    test::TempDir dir;
    const fs::path out = dir / "value";
    const std::string script = "printf %s \"$" + std::string(name) + "\" > '" + out.string() + ".tmp'; mv '" +
                               out.string() + ".tmp' '" + out.string() + "'";
    ASSERT_TRUE(start_program({"sh", "-c", script}));
    wait_for([&] { return fs::exists(out); });
    EXPECT_EQ(test::read_file(out), "a b=c");
    ::unsetenv(name);
    // After the variable is removed so that later tests do not inherit it, an empty name and a
    // name holding '=' are each refused with EINVAL.
    for (const char* bad : {"", "A=B"}) {
        auto set = set_environment(bad, "x");
        ASSERT_FALSE(set) << bad;
        EXPECT_EQ(set.error().code, EINVAL) << bad;
    }
}

}  // namespace
}  // namespace wendaro
