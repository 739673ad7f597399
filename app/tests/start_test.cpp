// The program itself at its start, as a process of its own without a display: what it settles
// before it opens a window. A start that gets that far ends at once with "cannot open the
// display", so every case ends quickly.
#include "tests/support/netns.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// The program run on the state folder `state` with an environment of its own (no display,
// HOME and the XDG folders inside `root`), bounded to 30 s.
test::CommandResult run_program(const fs::path& root, const fs::path& state) {
#ifdef WENDARO_BINARY
    // env -i clears the environment, so PATH is passed on explicitly, with a default when the test
    // itself has none.
    const char* path = std::getenv("PATH");
    // Without DISPLAY or WAYLAND_DISPLAY in the new environment, an accepted start ends at the
    // display step. timeout bounds each run to 30 s.
    return test::run_command({"timeout", "30", "env", "-i", "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                              "HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                              "XDG_DATA_HOME=" + (root / "data").string(),
                              "XDG_CACHE_HOME=" + (root / "cache").string(), "WENDARO_STATE_DIR=" + state.string(),
                              WENDARO_BINARY});
#else
    // An empty result; SetUp skips every test first, so it is never used.
    return {};
#endif
}

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef WENDARO_BINARY
        // A skip in SetUp keeps the test body from running.
        GTEST_SKIP() << "the program is not built";
#endif
    }
    test::TempDir root_;
};

// Names only, one level deep, in no set order.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST_F(ProgramStart, AStateFolderThatOthersCouldHavePlantedFilesInIsRefusedUntouched) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    struct Case {
        const char* what;
        int owner;  // -1: this user, else the other one
        int group;  // -1: this user's own group, else the other user's
        fs::perms mode;
        std::string refusal;  // empty: accepted
    };
    // Converted to int so that -1 can mark this user in the same field.
    const int them = static_cast<int>(other.uid());
    const int their_group = static_cast<int>(other.gid());
    // Unlike a parent folder, the state folder itself is refused when anyone may write to it, even
    // with the sticky bit. Write access for this user's own group is accepted, but the same access
    // for another user's group is refused.
    const Case cases[] = {
        {"another user's", them, -1, fs::perms::owner_all, "it belongs to another user"},
        {"anyone's to write", -1, -1, fs::perms::all, "other users may write to it"},
        {"sticky and anyone's to write", -1, -1, fs::perms::all | fs::perms::sticky_bit, "other users may write to it"},
        {"another group's to write", -1, their_group, fs::perms::owner_all | fs::perms::group_all,
         "other users may write to it"},
        {"this user's own group's to write", -1, -1, fs::perms::owner_all | fs::perms::group_all, ""},
        {"this user's", -1, -1, fs::perms::owner_all, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path state = root_ / c.what;
        fs::create_directory(state);
        // Giving the folder to the other account needs the privilege to chown; chown to this user
        // with its own group does not.
        ASSERT_EQ(::chown(state.c_str(), c.owner < 0 ? ::geteuid() : static_cast<uid_t>(c.owner),
                          c.group < 0 ? ::getegid() : static_cast<gid_t>(c.group)),
                  0);
        fs::permissions(state, c.mode);
        auto run = run_program(root_.path(), state);
        // A refusal and the display failure both exit with 101, so only the output tells them
        // apart.
        EXPECT_EQ(run.status, 101) << run.output;
        if (c.refusal.empty()) {
            EXPECT_EQ(run.output, "failed to start Wendaro: cannot open the display\n");
            continue;
        }
        EXPECT_EQ(run.output,
                  "failed to start Wendaro: refusing the state folder " + state.string() + ": " + c.refusal + "\n");
        // A refused folder is left as it was, with nothing made in it.
        EXPECT_EQ(entries_of(state), std::vector<std::string>{});
    }
}

TEST_F(ProgramStart, ASingleInstanceGuardThatCannotBeHeldEndsItWith101) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& state);
        std::string reason;
    };
    // A link named like the lock is refused, not followed. A folder where the socket belongs fails
    // with EISDIR.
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
        // The link's target is never created.
        EXPECT_FALSE(fs::exists(state / "elsewhere"));
        // No token is written, so the single-instance guard is settled before the token.
        EXPECT_FALSE(fs::exists(state / "bridge-token"));
    }
}

}  // namespace
}  // namespace wendaro
