#include "app/state.hpp"

#include "app/identity.hpp"
#include "app/tests/app_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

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
        EXPECT_EQ(dir ? dir->string() : "error: " + dir.error().text, c.expected)
            << (c.variable ? c.variable : "(unset)");
    }
}

TEST(Autostart, OnlyAOneAmongWhiteSpaceIsOn) {
    test::TempDir dir;
    EXPECT_FALSE(read_autostart(dir.path()));  // no file
    struct Case {
        std::string text;
        bool on;
    };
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
        test::write_file(dir / "bridge-autostart", c.text);
        EXPECT_EQ(read_autostart(dir.path()), c.on) << '"' << c.text << '"';
    }
    ASSERT_TRUE(write_autostart(dir.path(), true));
    EXPECT_EQ(test::read_file(dir / "bridge-autostart"), "1");
    EXPECT_TRUE(read_autostart(dir.path()));
}

class SetupTest : public test::AppFixture {};

TEST_F(SetupTest, MakesAPrivateStateFolderWithItsFiles) {
    const fs::path state = dir_ / "a" / "b" / "state";
    auto app = start(state);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ((*app)->state_dir, state);
    for (const auto& folder : {dir_ / "a", dir_ / "a" / "b", state}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(state / "bridge-token"), 0600u);
    EXPECT_EQ(test::read_file(state / "bridge-token"), (*app)->token);
    EXPECT_EQ((*app)->token.size(), 48u);
    EXPECT_FALSE((*app)->autostart->load());
    EXPECT_FALSE(fs::exists(state / "bridge-autostart"));  // set-up never writes it

    ASSERT_EQ(call(**app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    EXPECT_EQ(mode_of(state / "downloads.json"), 0600u);
    auto settings = json::parse(call(**app, "get_settings").substr(4));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->find("download_dir")->text, (state / "downloads").string());
    EXPECT_FALSE(fs::exists(state / "downloads"));  // only named, not made
}

TEST_F(SetupTest, KeepsTheFoldersModeTheTokenAndTheAutostartSwitchItFinds) {
    fs::create_directories(state_dir());
    fs::permissions(state_dir(), fs::perms(0750));
    test::write_file(state_dir() / "bridge-token", "  ABCDEF0123456789abcdef0123456789\n");
    test::write_file(state_dir() / "bridge-autostart", " 1\n");
    auto app = start_ok();
    ASSERT_TRUE(app);
    EXPECT_EQ(mode_of(state_dir()), 0750u);
    EXPECT_EQ(app->token, "ABCDEF0123456789abcdef0123456789");
    EXPECT_TRUE(app->autostart->load());
}

TEST_F(SetupTest, ARelativeStateVariableIsIgnored) {
    test::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "data").c_str());
    auto app = start(fs::path("relative/state"));
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ((*app)->state_dir, dir_ / "data" / APP_IDENTIFIER);
    EXPECT_TRUE(fs::exists(dir_ / "data" / APP_IDENTIFIER / "bridge-token"));
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(SetupTest, AStateFolderThatCannotBeMadeIsTheError) {
    test::write_file(dir_ / "file", "x");
    auto app = start(dir_ / "file" / "state");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text, "Not a directory (os error 20)");
}

TEST_F(SetupTest, ABridgeWithoutAFreePortIsNoError) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::array<std::uint16_t, 1> ports = {taken.local_endpoint().port()};
    auto app = start(std::nullopt, SetupOptions{.bridge_ports = ports, .manager_parts = {}});
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_FALSE((*app)->bridge);
    EXPECT_EQ(call(**app, "bridge"), R"(ok: {"port":null,"token":")" + (*app)->token + R"(","autostart":false})");
}

TEST_F(SetupTest, EventsAfterSetupReachTheSink) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    ASSERT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    ASSERT_EQ(log_.wait_for(0, [](const test::PageEvent& e) { return e.name == "wendaro://item"; }), 0);
    EXPECT_NE(log_.events()[0].payload.find(R"("id":1,)"), std::string::npos);
}

}  // namespace
}  // namespace wendaro
