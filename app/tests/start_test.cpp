// The program itself at its start, as a process of its own without a display: what it settles
// before it opens a window. A start that gets that far ends at once with "cannot open the
// display", so every case ends quickly.
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// The program run on the state folder `state` with an environment of its own (no display,
// HOME and the XDG folders inside `root`), bounded to 30 s.
test::CommandResult run_program(const fs::path& root, const fs::path& state) {
#ifdef WENDARO_BINARY
    const char* path = std::getenv("PATH");
    return test::run_command({"timeout", "30", "env", "-i", "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                              "HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                              "XDG_DATA_HOME=" + (root / "data").string(),
                              "XDG_CACHE_HOME=" + (root / "cache").string(), "WENDARO_STATE_DIR=" + state.string(),
                              WENDARO_BINARY});
#else
    return {};
#endif
}

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef WENDARO_BINARY
        GTEST_SKIP() << "the program is not built";
#endif
    }
    test::TempDir root_;
};

TEST_F(ProgramStart, ASingleInstanceGuardThatCannotBeHeldEndsItWith101) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& state);
        std::string reason;
    };
    const Case cases[] = {
        {"the lock's name is a link",
         [](const fs::path& s) { fs::create_symlink(s / "elsewhere", s / "wendaro.lock"); },
         "wendaro.lock: it is a symbolic link"},
        {"the socket's name is a folder", [](const fs::path& s) { fs::create_directory(s / "wendaro.sock"); },
         "wendaro.sock: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path state = root_ / c.what;
        fs::create_directory(state);
        fs::permissions(state, fs::perms::owner_all);
        c.plant(state);
        auto run = run_program(root_.path(), state);
        EXPECT_EQ(run.status, 101) << run.output;
        EXPECT_EQ(run.output, "failed to start Wendaro: cannot hold the single-instance lock: " + state.string() + "/" +
                                  c.reason + "\n");
        EXPECT_FALSE(fs::exists(state / "elsewhere"));
        EXPECT_FALSE(fs::exists(state / "bridge-token"));
    }
}

}  // namespace
}  // namespace wendaro
