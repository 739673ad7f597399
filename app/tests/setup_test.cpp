/*
 * Tests the program's set-up: how the state folder is picked from its variable, XDG_DATA_HOME and
 * the home folder; how the download folder is picked; how the autostart switch file is read; and
 * what a start does on disk and with the bridge ports. The pure choosers are driven by tables of
 * cases. The fixture tests start the app through `start` or `start_ok` and talk to it with `call`,
 * whose answers begin with "ok: " on success. Cases that need a second account (test::OtherUser)
 * are skipped, one by one or as a whole, when none can be had.
 */
#include "app/state.hpp"

#include "app/identity.hpp"
#include "app/tests/app_fixture.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits together with the setuid, setgid and sticky bits, without the
// file-type bits. When stat fails, a failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(StateDir, OnlyAnAbsoluteVariableIsTakenAndUnchanged) {
    struct Case {
        const char *variable, *xdg, *home;
        std::string expected;
    };
    // An absolute variable comes back byte for byte, with its trailing slash and space. "~/state"
    // is not expanded, so it counts as relative. A relative variable or XDG folder falls back one
    // step, and with no usable home the result is an error.
    const Case cases[] = {
        {"/data/wendaro state/", "/x", "/home/u", "/data/wendaro state/"},
        {"relative/dir", "/x", "/home/u", "/x/" + std::string(APP_IDENTIFIER)},
        {"~/state", nullptr, "/home/u", "/home/u/.local/share/" + std::string(APP_IDENTIFIER)},
        {"", "relative-xdg", "/home/u", "/home/u/.local/share/" + std::string(APP_IDENTIFIER)},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/" + std::string(APP_IDENTIFIER)},
        {nullptr, nullptr, nullptr, "error: unknown path"},
        {"state", nullptr, "home", "error: unknown path"},
    };
    for (const auto& c : cases) {
        auto dir = state_dir_from(c.variable, c.xdg, c.home);
        // Both outcomes become one string, so a single column of the table holds either a folder
        // or an error.
        EXPECT_EQ(dir ? dir->string() : "error: " + dir.error().text, c.expected)
            << (c.variable ? c.variable : "(unset)");
    }
}

// Holds the full path of every entry below `root` at any depth, but not `root` itself. Comparing
// two such sets shows whether anything was made.
std::set<std::string> entries_below(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
    return names;
}

// In the cases below "@" stands for the case's own folder, which holds the home folder h, the
// state folder s and the XDG folder x.
std::string at(const fs::path& root, std::string text) {
    // Replaces each '@' from left to right. `i` is assigned in the condition before it is ever
    // read.
    for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root.string());
    return text;
}

// Listeners on free ports of 127.0.0.1 whose sockets the other account made: they are theirs,
// though this process binds them. The caller closes the sockets. Fewer than `n` (with a test
// failure) when some could not be made.
struct Listeners {
    // Kept in step with `ports`, but it can be longer, because ports stop at the first socket that
    // fails.
    std::vector<int> sockets;
    std::vector<std::uint16_t> ports;
};
Listeners listeners_of(const test::OtherUser& other, std::size_t n) {
    Listeners out;
    // The other account makes the sockets, so they are theirs even though this process binds them.
    out.sockets = other.make_sockets(n);
    for (int fd : out.sockets) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port, and getsockname reads it back into `address`.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
            // The loop stops here, so `ports` ends up shorter than `n`. Callers assert the count.
            break;
        }
        out.ports.push_back(ntohs(address.sin_port));
    }
    return out;
}

// Whether a case needs the other account and there is none; the skip is said on the output.
bool lacks_other_user(const test::OtherUser& other, bool needed, const char* what) {
    // Returns false when the case does not need the account or when the account exists (no reason
    // given). Printing instead of GTEST_SKIP lets the other cases of the table still run.
    if (!needed || !other.why_not()) return false;
    std::cout << "skipping \"" << what << "\": " << *other.why_not() << "\n";
    return true;
}

TEST(DownloadDir, IsTheFirstFolderOfTheUsersOwnThatCanHoldDownloads) {
    test::OtherUser other;
    // The mode is set after creation, so the umask does not change it. Only the last folder gets
    // `mode`; parents made on the way keep the default.
    const auto make = [](const fs::path& dir, unsigned mode = 0755) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(mode));
    };
    const auto give_away = [&other](const fs::path& dir) {
        // A fatal assert here leaves only the lambda, so `plant` and the case go on.
        ASSERT_EQ(::chown(dir.c_str(), other.uid(), other.gid()), 0);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> plant;
        const char* xdg;
        const char* home;
        std::string expected;  // the folder, or "error: " and the error
        bool needs_other_user = false;
    };
    // The order of cases shows the preference: the XDG folder, taken as it is even when missing;
    // then ~/Downloads, made when missing; then "downloads" in the state folder. A group-writable
    // ~/Downloads is accepted, but one anyone may write to is refused even though it is sticky.
    // The last case shows that an unusable state-folder choice is an error, not a further
    // fallback.
    const Case cases[] = {
        {"the XDG folder", [&](const fs::path& r) { make(r / "h"), make(r / "x"); }, "@/x", "@/h", "@/x"},
        {"a missing XDG folder, as it is", [&](const fs::path& r) { make(r / "h"); }, "@/x", "@/h", "@/x"},
        {"no XDG folder: ~/Downloads, made", [&](const fs::path& r) { make(r / "h"); }, nullptr, "@/h",
         "@/h/Downloads"},
        {"an XDG folder that is the home folder", [&](const fs::path& r) { make(r / "h"); }, "@/h/", "@/h",
         "@/h/Downloads"},
        {"an XDG folder whose name is not UTF-8", [&](const fs::path& r) { make(r / "h"), make(r / "x\xff"); },
         "@/x\xff", "@/h", "@/h/Downloads"},
        {"a relative XDG folder", [&](const fs::path& r) { make(r / "h"); }, "x", "@/h", "@/h/Downloads"},
        {"an XDG folder that is a file",
         [&](const fs::path& r) {
             make(r / "h");
             test::write_file(r / "x", "");
         },
         "@/x", "@/h", "@/h/Downloads"},
        {"another user's XDG folder",
         [&](const fs::path& r) {
             make(r / "h"), make(r / "x");
             give_away(r / "x");
         },
         "@/x", "@/h", "@/h/Downloads", true},
        {"~/Downloads of the user's own group to write", [&](const fs::path& r) { make(r / "h" / "Downloads", 0775); },
         nullptr, "@/h", "@/h/Downloads"},
        {"~/Downloads anyone may write to", [&](const fs::path& r) { make(r / "h" / "Downloads", 01777); }, nullptr,
         "@/h", "@/s/downloads"},
        {"another user's ~/Downloads",
         [&](const fs::path& r) {
             make(r / "h" / "Downloads");
             give_away(r / "h" / "Downloads");
         },
         nullptr, "@/h", "@/s/downloads", true},
        {"~/Downloads that is a file",
         [&](const fs::path& r) {
             make(r / "h");
             test::write_file(r / "h" / "Downloads", "");
         },
         nullptr, "@/h", "@/s/downloads"},
        {"a home folder that is not there", [](const fs::path&) {}, nullptr, "@/h", "@/s/downloads"},
        {"no home folder", [](const fs::path&) {}, nullptr, nullptr, "@/s/downloads"},
        {"a home folder whose name is not UTF-8", [&](const fs::path& r) { make(r / "h\xff"); }, nullptr, "@/h\xff",
         "@/s/downloads"},
        {"the state folder's, when others may write to it",
         [&](const fs::path& r) { make(r / "s" / "downloads", 0777); }, nullptr, nullptr,
         "error: refusing the download folder @/s/downloads: other users may write to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (lacks_other_user(other, c.needs_other_user, c.what)) continue;
        // Each case gets a fresh root, so no case sees another's folders.
        test::TempDir root;
        c.plant(root.path());
        // Taken after planting, so only what the chooser itself makes shows up as a difference.
        const std::set<std::string> before = entries_below(root.path());
        const std::string xdg = c.xdg ? at(root.path(), c.xdg) : "";
        const std::string home = c.home ? at(root.path(), c.home) : "";
        // A null XDG or home value is passed as nullptr, not as the empty string built just above.
        // The state folder root/s exists only where a case plants it.
        auto dir = choose_download_dir(c.xdg ? xdg.c_str() : nullptr, c.home ? home.c_str() : nullptr, root / "s");
        EXPECT_EQ(dir ? dir->string() : "error: " + dir.error().text, at(root.path(), c.expected));
        // Nothing is made but a missing ~/Downloads that is taken, nothing is written into any folder.
        std::set<std::string> expected_after = before;
        // Only a chosen ~/Downloads may appear. Where it already existed, inserting it again
        // leaves the set unchanged.
        if (c.expected == "@/h/Downloads") expected_after.insert((root / "h" / "Downloads").string());
        EXPECT_EQ(entries_below(root.path()), expected_after);
    }
}

TEST(Autostart, OnlyAOneAmongWhiteSpaceIsOn) {
    test::TempDir dir;
    // With no file, the switch is off.
    EXPECT_FALSE(read_autostart(dir.path()));  // no file
    struct Case {
        std::string text;
        bool on;
    };
    // Whitespace around the single "1" may include no-break and em spaces, written here as UTF-8.
    // A second digit, a word, or an invalid byte makes it off.
    const Case cases[] = {{"1", true},
                          {"1\n", true},
                          {" 1\n", true},
                          {"\t1 \r\n", true},
                          {"\u00a01\u2003", true},
                          {"0", false},
                          {"11", false},
                          {"", false},
                          {"yes", false},
                          {"1 1", false},
                          {"\xff"
                           "1",
                           false},
                          {"on", false}};
    for (const auto& c : cases) {
        // The same file is overwritten for each case.
        test::write_file(dir / "bridge-autostart", c.text);
        EXPECT_EQ(read_autostart(dir.path()), c.on) << '"' << c.text << '"';
    }
    // Writing on stores exactly "1", with no newline.
    ASSERT_TRUE(write_autostart(dir.path(), true));
    EXPECT_EQ(test::read_file(dir / "bridge-autostart"), "1");
    EXPECT_TRUE(read_autostart(dir.path()));

    // Only a short regular file of its own counts.
    test::write_file(dir / "bridge-autostart", " 1" + std::string(MAX_AUTOSTART_FILE_BYTES, ' '));
    EXPECT_FALSE(read_autostart(dir.path())) << "a long file";
    fs::remove(dir / "bridge-autostart");
    test::write_file(dir / "elsewhere", "1");
    // The relative link resolves to "elsewhere" in the same folder, which holds "1", yet the link
    // is still refused.
    fs::create_symlink("elsewhere", dir / "bridge-autostart");
    EXPECT_FALSE(read_autostart(dir.path())) << "a link";
    fs::remove(dir / "bridge-autostart");
    // The FIFO has no writer, so a plain blocking open for reading would not return. The test
    // finishing shows it was refused without that wait.
    ASSERT_EQ(::mkfifo((dir / "bridge-autostart").c_str(), 0600), 0);
    EXPECT_FALSE(read_autostart(dir.path())) << "a FIFO";
}

// Adds nothing to test::AppFixture; it only names the suite of the fixture tests.
class SetupTest : public test::AppFixture {};

TEST_F(SetupTest, MakesAPrivateStateFolderWithItsFiles) {
    const fs::path state = dir_ / "a" / "b" / "state";
    auto app = start(state);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ((*app)->state_dir, state);
    // Every folder the start had to make gets 0700, including the intermediate a and a/b.
    for (const auto& folder : {dir_ / "a", dir_ / "a" / "b", state}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(state / "bridge-token"), 0600u);
    EXPECT_EQ(test::read_file(state / "bridge-token"), (*app)->token);
    // A generated token is 48 characters long, and the file holds exactly it.
    EXPECT_EQ((*app)->token.size(), 48u);
    EXPECT_FALSE((*app)->autostart->load());
    EXPECT_FALSE(fs::exists(state / "bridge-autostart"));  // set-up never writes it

    // The item is paused, so nothing is fetched from port 1; adding it is what writes
    // downloads.json.
    ASSERT_EQ(call(**app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    EXPECT_EQ(mode_of(state / "downloads.json"), 0600u);
    // substr(4) drops the "ok: " prefix before parsing.
    auto settings = json::parse(call(**app, "get_settings").substr(4));
    ASSERT_TRUE(settings);
    // With no home folder made here, the choice falls back to the state folder's "downloads".
    EXPECT_EQ(settings->find("download_dir")->text, (state / "downloads").string());
    EXPECT_FALSE(fs::exists(state / "downloads"));  // only named, not made
}

TEST_F(SetupTest, AFreshStateDownloadsIntoTheHomeDownloadsFolderMadeWhenMissing) {
    fs::create_directory(home());
    auto app = start_ok();
    ASSERT_TRUE(app);
    const fs::path downloads = home() / "Downloads";
    // umask can only be read by setting it, so it is set to 0 and then restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The made folder is 0755 less the umask: with umask 022 it is 0755, and with 077 it is 0700.
    EXPECT_EQ(mode_of(downloads), 0755u & ~mask);
    auto settings = json::parse(call(*app, "get_settings").substr(4));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->find("download_dir")->text, downloads.string());
    ASSERT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    // The added item records the chosen folder as its "dir".
    EXPECT_NE(call(*app, "list").find(R"("dir":")" + downloads.string() + R"(")"), std::string::npos);
}

TEST_F(SetupTest, ADownloadsFolderAnotherUserCouldPlantFilesInGetsNoDownload) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    const fs::path planted = home() / "Downloads";
    fs::create_directories(planted);
    // Owned by the other account, this ~/Downloads is passed over in favour of the state folder.
    ASSERT_EQ(::chown(planted.c_str(), other.uid(), other.gid()), 0);
    test::TestServer server;
    server.file("/file.bin", test::FileSpec{.content = test::Content::seeded(100'000, 3)});
    auto app = start_ok();
    ASSERT_TRUE(app);
    const fs::path downloads = state_dir() / "downloads";
    EXPECT_NE(call(*app, "get_settings").find(R"("download_dir":")" + downloads.string() + R"(")"), std::string::npos);
    ASSERT_EQ(call(*app, "add", R"({"new":{"urls":[")" + server.url("/file.bin") + R"("]}})"), "ok: 1");
    // Waits from event 0 for an item event whose payload shows it completed.
    ASSERT_GE(log_.wait_for(0,
                            [](const test::PageEvent& e) {
                                return e.name == "wendaro://item" &&
                                       e.payload.find(R"("status":"completed")") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(test::read_file(downloads / "file.bin"), test::Content::seeded(100'000, 3).all());
    // Nothing may have been written into the other account's folder.
    EXPECT_TRUE(fs::is_empty(planted));
}

TEST_F(SetupTest, KeepsTheFoldersModeTheTokenAndTheAutostartSwitchItFinds) {
    fs::create_directories(state_dir());
    fs::permissions(state_dir(), fs::perms(0750));
    // The surrounding whitespace is trimmed, and a 32-character token is kept as it is even though
    // generated ones are 48.
    test::write_file(state_dir() / "bridge-token", "  ABCDEF0123456789abcdef0123456789\n");
    test::write_file(state_dir() / "bridge-autostart", " 1\n");
    auto app = start_ok();
    ASSERT_TRUE(app);
    // An existing folder's 0750 is kept, not tightened to 0700.
    EXPECT_EQ(mode_of(state_dir()), 0750u);
    EXPECT_EQ(app->token, "ABCDEF0123456789abcdef0123456789");
    EXPECT_TRUE(app->autostart->load());
}

TEST_F(SetupTest, ARelativeStateVariableIsIgnored) {
    // ScopedEnv sets the variable for this test only.
    test::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "data").c_str());
    auto app = start(fs::path("relative/state"));
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ((*app)->state_dir, dir_ / "data" / APP_IDENTIFIER);
    EXPECT_TRUE(fs::exists(dir_ / "data" / APP_IDENTIFIER / "bridge-token"));
    // Relative to the working directory; the ignored path must not have been made there.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(SetupTest, AStateFolderThatCannotBeMadeIsTheError) {
    test::write_file(dir_ / "file", "x");
    // A regular file in the path makes creating the folder fail with ENOTDIR, and its text is the
    // error.
    auto app = start(dir_ / "file" / "state");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text, "Not a directory (os error 20)");
}

TEST_F(SetupTest, ABridgeWithoutAFreePortIsNoError) {
    boost::asio::io_context io;
    // Port 0 gets a free port, which this acceptor keeps holding, taken by this account, during
    // the start.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::array<std::uint16_t, 1> ports = {taken.local_endpoint().port()};
    // The only port offered is taken, so the start still succeeds but without a bridge.
    auto app = start(std::nullopt, SetupOptions{.bridge_ports = ports, .manager_parts = {}});
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_FALSE((*app)->bridge);
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // "taken" names each passed-over port and its holder's account, here this process's effective
    // user.
    EXPECT_EQ(call(**app, "bridge"), R"(ok: {"port":null,"token":")" + (*app)->token +
                                         R"(","autostart":false,"taken":[{"port":)" + std::to_string(ports[0]) +
                                         R"(,"account":")" + me->pw_name + R"("}]})");
}

TEST_F(SetupTest, ThePortsTheBridgePassedOverNameTheAccountsHoldingThem) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    auto listeners = listeners_of(other, 1);
    ASSERT_EQ(listeners.ports.size(), 1u);
    const std::uint16_t theirs = listeners.ports[0];
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor own(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t ours = own.local_endpoint().port();

    // The final 0 lets the system pick a free port, so the bridge is expected on that third
    // choice.
    const std::array<std::uint16_t, 3> ports = {theirs, ours, 0};
    auto app = start(std::nullopt, SetupOptions{.bridge_ports = ports, .manager_parts = {}});
    ::close(listeners.sockets[0]);
    ASSERT_TRUE(app) << app.error().text;
    ASSERT_TRUE((*app)->bridge);
    const std::uint16_t port = (*app)->bridge->port;
    EXPECT_NE(port, theirs);
    EXPECT_NE(port, ours);
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // The taken ports are listed in the order they were tried.
    EXPECT_EQ(call(**app, "bridge"), R"(ok: {"port":)" + std::to_string(port) + R"(,"token":")" + (*app)->token +
                                         R"(","autostart":false,"taken":[{"port":)" + std::to_string(theirs) +
                                         R"(,"account":")" + other.name() + R"("},{"port":)" + std::to_string(ours) +
                                         R"(,"account":")" + me->pw_name + R"("}]})");
}

TEST_F(SetupTest, WithEveryPortHeldTheBridgeIsOffAndNamesTheirHolders) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    auto listeners = listeners_of(other, 3);
    ASSERT_EQ(listeners.ports.size(), 3u);
    std::string taken;
    for (std::uint16_t port : listeners.ports) {
        // Builds the comma-joined entries in port order, as the answer lists them.
        taken += (taken.empty() ? "" : ",") +
                 (R"({"port":)" + std::to_string(port) + R"(,"account":")" + other.name() + R"("})");
    }
    auto app = start(std::nullopt, SetupOptions{.bridge_ports = listeners.ports, .manager_parts = {}});
    // Closed before the asserts, so no early exit keeps them open.
    for (int fd : listeners.sockets) ::close(fd);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_FALSE((*app)->bridge);
    EXPECT_EQ(call(**app, "bridge"),
              R"(ok: {"port":null,"token":")" + (*app)->token + R"(","autostart":false,"taken":[)" + taken + "]}");
}

TEST_F(SetupTest, AStateFolderWhoseFoldersAboveOthersMayRenameInIsRefused) {
    test::OtherUser other;
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> plant;  // gives the state folder's path
        std::string refusal;                                  // "@" for the root; empty: accepted
        bool needs_other_user = false;
    };
    const auto folder = [](const fs::path& dir, unsigned mode) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(mode));
    };
    // A sticky parent is accepted because others cannot rename entries they do not own. A link is
    // followed, so a folder under a world-writable parent is refused even when reached through a
    // link in a safe place.
    const Case cases[] = {
        {"a parent anyone may write to", [&](const fs::path& r) { return folder(r / "p", 0777), r / "p" / "s"; },
         "other users may rename what @/p, a folder above it, holds"},
        {"a grandparent anyone may write to",
         [&](const fs::path& r) { return folder(r / "g", 0777), folder(r / "g" / "p", 0755), r / "g" / "p" / "s"; },
         "other users may rename what @/g, a folder above it, holds"},
        {"a sticky parent anyone may write to",
         [&](const fs::path& r) { return folder(r / "p", 01777), r / "p" / "s"; }, ""},
        {"a link to a folder under a parent anyone may write to",
         [&](const fs::path& r) {
             folder(r / "p", 0777), folder(r / "p" / "s", 0700);
             fs::create_symlink(r / "p" / "s", r / "link");
             return r / "link";
         },
         "other users may rename what @/p, a folder above it, holds"},
        {"a parent of another user's",
         [&](const fs::path& r) {
             folder(r / "p", 0755);
             // EXPECT rather than ASSERT, because this lambda has to return a path.
             EXPECT_EQ(::chown((r / "p").c_str(), other.uid(), other.gid()), 0);
             return r / "p" / "s";
         },
         "@/p, a folder above it, belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (lacks_other_user(other, c.needs_other_user, c.what)) continue;
        test::TempDir root;
        const fs::path state = c.plant(root.path());
        auto app = start(state);
        if (c.refusal.empty()) {
            ASSERT_TRUE(app) << app.error().text;
            continue;
        }
        ASSERT_FALSE(app);
        // The message names the path as given, which for the link case is the link itself.
        EXPECT_EQ(app.error().text, "refusing the state folder " + state.string() + ": " + at(root.path(), c.refusal));
        // A refused start writes no token into the folder.
        EXPECT_FALSE(fs::exists(state / "bridge-token"));
    }
}

// Another account swapping the state folder with a folder of its own, as fast as it can, while
// the program starts: no start may take anything from that folder.
TEST_F(SetupTest, AStateFolderAnotherUserCanSwapForTheirOwnIsNeverUsed) {
    test::OtherUser other;
    if (other.why_not()) GTEST_SKIP() << *other.why_not();
    test::TestServer server;
    server.file("/evil.desktop", test::FileSpec{.content = test::Content::text("[Desktop Entry]\n")});
    const fs::path parent = dir_ / "open";
    fs::create_directory(parent);
    // perms::all is 0777 with no sticky bit, so the other account may rename anything in `parent`.
    fs::permissions(parent, fs::perms::all);
    const fs::path state = parent / "state";
    const fs::path planted = parent / "planted";
    // The two tokens differ, so the app's token shows which folder it read.
    const std::string own_token(48, 'a');
    const std::string planted_token(48, 'b');
    const fs::path autostart = home() / ".config" / "autostart";
    for (const auto& [dir, token] : {std::pair{state, own_token}, std::pair{planted, planted_token}}) {
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        test::write_file(dir / "bridge-token", token);
    }
    test::write_file(planted / "downloads.json", R"({"next_id":2,"items":[{"id":1,"urls":[")" +
                                                     server.url("/evil.desktop") + R"("],"dir":")" +
                                                     autostart.string() + R"(","status":"queued","added_at":1}]})");
    // Only the planted folder and its files become the other account's; `state` stays this user's.
    for (const auto& p : {planted, planted / "bridge-token", planted / "downloads.json"})
        ASSERT_EQ(::chown(p.c_str(), other.uid(), other.gid()), 0);
    fs::create_directories(autostart);

    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // System calls only: the test process has other threads. Bounded to 60 s should the
        // test die before it stops the loop.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, other.gid(), other.gid(), other.gid()) ||
            ::syscall(SYS_setresuid, other.uid(), other.uid(), other.uid()) != 0)
            ::_exit(1);
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            // RENAME_EXCHANGE swaps the two names atomically, so both paths always exist. Failed
            // swaps are ignored.
            for (int i = 0; i < 1000; ++i)
                ::syscall(SYS_renameat2, AT_FDCWD, state.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE);
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec - start.tv_sec < 60);
        ::_exit(0);
    }
    // Each of the 20 starts must be refused because of the parent. An accepted start is a failure,
    // and the checks after it show whether the planted folder was read.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        auto app = start(state);
        if (!app) {
            EXPECT_EQ(app.error().text, "refusing the state folder " + state.string() +
                                            ": other users may rename what " + parent.string() +
                                            ", a folder above it, holds");
            continue;
        }
        ADD_FAILURE() << "a start on a folder another user may swap";
        EXPECT_NE((*app)->token, planted_token);
        EXPECT_EQ(call(**app, "list").find("evil.desktop"), std::string::npos);
    }
    ::kill(swapper, SIGKILL);
    // Reaps the killed child, so no zombie is left behind.
    int status = 0;
    ::waitpid(swapper, &status, 0);
    // Holds only if no start ever queued the planted download.
    EXPECT_TRUE(fs::is_empty(autostart));
}

TEST_F(SetupTest, EventsAfterSetupReachTheSink) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    ASSERT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    // Waiting from event 0 for the first item event must find it at index 0, so the add was the
    // first event the sink saw.
    ASSERT_EQ(log_.wait_for(0, [](const test::PageEvent& e) { return e.name == "wendaro://item"; }), 0);
    EXPECT_NE(log_.events()[0].payload.find(R"("id":1,)"), std::string::npos);
}

}  // namespace
}  // namespace wendaro
