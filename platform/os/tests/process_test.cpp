#include "platform/os/process.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// The processes whose parent is this one (zombies included).
int children() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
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

TEST(StartProgram, PassesArgumentsUnchangedAndLeavesNoZombie) {
    test::TempDir dir;
    const fs::path out = dir / "args";
    const std::string script =
        "printf '%s|' \"$@\" > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'";
    ASSERT_TRUE(start_program({"sh", "-c", script, "sh", "a b", "'q' \"d\"", "$HOME;x"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!fs::exists(out) || children() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_file(out), "a b|'q' \"d\"|$HOME;x|");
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
    EXPECT_EQ(started.error().text, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace wendaro
