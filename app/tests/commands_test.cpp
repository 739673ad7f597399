/*
 * Drives the page commands end to end against a real application started by AppFixture on a
 * temporary state folder, with every answer flattened by call into "ok: JSON", "err: TEXT" or
 * "unknown". The tests check what the answers say and also what they leave behind: files in the
 * download and state folders, the state file's bytes and write time, and the events recorded in
 * log_. Events come from the runtime's threads after the command returns. A test therefore takes
 * log_.size() before an action and waits from that index, so that only events caused by that
 * action can match. Some tests swap in their own manager parts or mount a small volume, and a test
 * skips itself when the mount is not possible.
 */
#include "app/commands.hpp"

#include "app/tests/app_fixture.hpp"
#include "engine/record.hpp"
#include "platform/os/os_error.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using test::PageEvent;

// Matches an item event by plain text search for "status":"<status>" in the payload, so it depends
// on the payload being written with no space around the colon. For example, is_item(e,
// "completed") looks for "status":"completed".
bool is_item(const PageEvent& e, std::string_view status) {
    return e.name == "wendaro://item" &&
           e.payload.find("\"status\":\"" + std::string(status) + "\"") != std::string::npos;
}

class CommandsTest : public test::AppFixture {};

// The steps build on one another: the ids 1 and 2 come from the order of the two adds, and later
// steps use the folder set here and the items added here.
TEST_F(CommandsTest, EveryCommandWithGoodArguments) {
    // The served body is 200,000 bytes generated from seed 7, and the same call later gives the
    // bytes the downloaded file must equal.
    test::TestServer server;
    server.file("/file.bin", test::FileSpec{.content = test::Content::seeded(200'000, 7)});
    auto app = start_ok();
    ASSERT_TRUE(app);
    const fs::path downloads = dir_ / "downloads";
    const std::string dl = downloads.string();

    EXPECT_EQ(call(*app, "list"), "ok: []");
    // A max_concurrent of 0 is accepted, but get_settings below reports it as 1, and setting the
    // folder also creates it on disk.
    EXPECT_EQ(call(*app, "set_settings", R"({"settings":{"download_dir":")" + dl + R"(","max_concurrent":0}})"),
              "ok: null");
    EXPECT_TRUE(fs::is_directory(downloads));
    EXPECT_EQ(
        call(*app, "get_settings"),
        R"(ok: {"download_dir":")" + dl +
            R"(","max_concurrent":1,"connections_per_network":32,"speed_limit":0,"network_limits":{},"networks":{"mode":"auto"}})");
    // The settings event is sent asynchronously, so the test waits for it before reading the last
    // recorded payload for the stored value of 1.
    ASSERT_GE(log_.wait_for(0, [](const PageEvent& e) { return e.name == "wendaro://settings"; }), 0);
    EXPECT_NE(log_.events().back().payload.find("\"max_concurrent\":1"), std::string::npos);

    // Both items are added paused so nothing is fetched until resume. The second add shows that
    // null optional fields and an unknown key ("extra") are accepted.
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":[")" + server.url("/file.bin") + R"("],"paused":true}})"), "ok: 1");
    EXPECT_EQ(
        call(
            *app, "add",
            R"({"new":{"urls":["http://127.0.0.1:1/b"],"dir":null,"file_name":null,"checksum":null,"paused":true,"extra":1}})"),
        "ok: 2");
    // After moving id 2 to index 0 the list is [2, 1], and item 1 is still paused with the folder
    // from set_settings as its default dir.
    EXPECT_EQ(call(*app, "move_to", R"({"id":2,"index":0})"), "ok: null");
    // substr(4) drops the four characters of "ok: " so the rest parses as JSON.
    auto list = json::parse(call(*app, "list").substr(4));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->elements.size(), 2u);
    EXPECT_EQ(list->elements[0].find("id")->unsigned_integer, 2u);
    EXPECT_EQ(list->elements[1].find("status")->text, "paused");
    EXPECT_EQ(list->elements[1].find("dir")->text, dl);

    EXPECT_EQ(call(*app, "pause", R"({"id":1})"), "ok: null");
    // The count is taken before resume so the wait ignores the earlier paused and added item
    // events, and the completed event can only come from this run.
    const std::size_t before_resume = log_.size();
    EXPECT_EQ(call(*app, "resume", R"({"id":1})"), "ok: null");
    ASSERT_GE(log_.wait_for(before_resume, [](const PageEvent& e) { return is_item(e, "completed"); }), 0);
    EXPECT_EQ(test::read_file(downloads / "file.bin"), test::Content::seeded(200'000, 7).all());

    // deleteFile false removes the entry for id 2 only. That leaves item 1, which clear_completed
    // then removes, sending a removed event whose payload is its id, "1".
    EXPECT_EQ(call(*app, "remove", R"({"id":2,"deleteFile":false})"), "ok: null");
    const std::size_t before_clear = log_.size();
    EXPECT_EQ(call(*app, "clear_completed"), "ok: null");
    ASSERT_GE(log_.wait_for(before_clear,
                            [](const PageEvent& e) {
                                return e == PageEvent{"wendaro://removed", "1"};
                            }),
              0);
    EXPECT_EQ(call(*app, "list"), "ok: []");
    EXPECT_TRUE(fs::exists(downloads / "file.bin"));  // clearing keeps the files

    auto routes = json::parse(call(*app, "routes").substr(4));
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->kind, json::Kind::array);
    // Each route has exactly three members, and only the route with id "default" reports bound as
    // false.
    for (const auto& r : routes->elements) {
        EXPECT_EQ(r.members.size(), 3u);
        EXPECT_EQ(r.find("bound")->boolean, r.find("id")->text != "default");
    }
    auto interfaces = json::parse(call(*app, "interfaces").substr(4));
    ASSERT_TRUE(interfaces);
    // The interfaces answer may be empty, but whatever it lists never includes a loopback medium.
    for (const auto& i : interfaces->elements) EXPECT_NE(i.find("medium")->text, "loopback");

    ASSERT_TRUE(app->bridge);
    // The expected answer is built from the live port and token. The autostart flag is written as
    // "1" or "0" to bridge-autostart in the state folder and is mirrored in app->autostart.
    const std::string bridge = R"(ok: {"port":)" + std::to_string(app->bridge->port) + R"(,"token":")" + app->token;
    EXPECT_EQ(call(*app, "bridge"), bridge + R"(","autostart":false,"taken":[]})");
    EXPECT_EQ(call(*app, "set_bridge_autostart", R"({"autostart":true})"), "ok: null");
    EXPECT_EQ(call(*app, "bridge"), bridge + R"(","autostart":true,"taken":[]})");
    EXPECT_EQ(test::read_file(state_dir() / "bridge-autostart"), "1");
    EXPECT_EQ(call(*app, "set_bridge_autostart", R"({"autostart":false})"), "ok: null");
    EXPECT_EQ(test::read_file(state_dir() / "bridge-autostart"), "0");
    EXPECT_FALSE(app->autostart->load());
}

// Each error names the key, then the command, then the parser's reason. The column is the 1-based
// position of the offending value's first character: in {"id":1,"deleteFile":1} it is 22, the
// final 1. Arguments that are not an object, such as [1], count as missing the key.
TEST_F(CommandsTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    struct Case {
        std::string_view name, args, error;
    };
    const Case cases[] = {
        {"pause", "{}", "invalid args `id` for command `pause`: command pause missing required key id"},
        {"pause", "[1]", "invalid args `id` for command `pause`: command pause missing required key id"},
        {"pause", R"({"id":"1"})",
         "invalid args `id` for command `pause`: invalid type: a string, expected a non-negative integer at line 1 "
         "column 7"},
        {"resume", R"({"id":-1})",
         "invalid args `id` for command `resume`: invalid value: an integer `-1`, expected a non-negative integer at "
         "line 1 column 7"},
        {"resume", R"({"id":1.5})",
         "invalid args `id` for command `resume`: invalid type: a float `1.5`, expected a non-negative integer at line "
         "1 column 7"},
        {"remove", R"({"id":1})",
         "invalid args `deleteFile` for command `remove`: command remove missing required key deleteFile"},
        {"remove", R"({"deleteFile":true})",
         "invalid args `id` for command `remove`: command remove missing required key id"},
        {"remove", R"({"id":1,"deleteFile":1})",
         "invalid args `deleteFile` for command `remove`: invalid type: an integer `1`, expected a boolean at line 1 "
         "column 22"},
        {"move_to", R"({"id":1,"index":null})",
         "invalid args `index` for command `move_to`: invalid type: null, expected a non-negative integer at line 1 "
         "column 17"},
        {"add", R"({"new":null})",
         "invalid args `new` for command `add`: invalid type: null, expected struct NewDownload at line 1 column 8"},
        {"add", R"({"new":{"urls":null}})",
         "invalid args `new` for command `add`: invalid type: null, expected a sequence of strings at line 1 column "
         "16"},
        {"add", R"({"new":{"urls":["http://a/"],"headers":[["a"]]}})",
         "invalid args `new` for command `add`: invalid length 1, expected a pair of two strings at line 1 column 41"},
        {"add", R"({"new":{"urls":["http://a/"],"paused":null}})",
         "invalid args `new` for command `add`: invalid type: null, expected a boolean at line 1 column 39"},
        {"set_settings", "{}",
         "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        {"set_settings", R"({"settings":{"max_concurrent":null}})",
         "invalid args `settings` for command `set_settings`: invalid type: null, expected a non-negative integer at "
         "line 1 column 31"},
        {"set_bridge_autostart", R"({"autostart":"yes"})",
         "invalid args `autostart` for command `set_bridge_autostart`: invalid type: a string, expected a boolean at "
         "line 1 column 14"},
        {"reveal", "{}", "invalid args `id` for command `reveal`: command reveal missing required key id"},
        {"add", R"({"new":{"urls":["http://a/\ud800"],"paused":true}})",
         "invalid args `new` for command `add`: lone leading surrogate in hex escape at line 1 column 27"},
        {"set_settings", R"({"settings":{"download_dir":"/tmp/\udc00"}})",
         "invalid args `settings` for command `set_settings`: lone trailing surrogate in hex escape at line 1 "
         "column 35"},
    };
    ASSERT_FALSE(fs::exists(state_file()));  // a fresh state is not written until it changes
    for (const auto& c : cases) {
        EXPECT_EQ(call(*app, c.name, c.args), "err: " + std::string(c.error)) << c.name << ' ' << c.args;
    }
    EXPECT_EQ(call(*app, "list"), "ok: []");
    // No refused argument touched the state, so the state file is still not written.
    EXPECT_FALSE(fs::exists(state_file()));
}

// Commands match only by exact name: case, a trailing space, the empty name, prefixes, a longer
// name and a hyphen instead of an underscore all give "unknown".
TEST_F(CommandsTest, OnlyTheFourteenNamesAreCommands) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    for (std::string_view name : {"List", "list ", "", "host:listen", "listx", "move-to"})
        EXPECT_EQ(call(*app, name), "unknown") << name;
}

// With id 99 unknown, pause, resume, remove and move_to still answer ok: null, and reveal reports
// the file missing. None of them may rewrite the state file or send an event.
TEST_F(CommandsTest, UnknownIdsChangeNothingAndSendNothing) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    ASSERT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    // The wait lets the add's item event arrive and the state file be written before the baseline
    // bytes, write time and event count are taken.
    ASSERT_GE(log_.wait_for(0, [](const PageEvent& e) { return e.name == "wendaro://item"; }), 0);
    const std::string saved = test::read_file(state_file());
    const auto saved_time = fs::last_write_time(state_file());
    const std::size_t before = log_.size();
    for (auto [name, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"pause", R"({"id":99})"},
             {"resume", R"({"id":99})"},
             {"remove", R"({"id":99,"deleteFile":true})"},
             {"move_to", R"({"id":99,"index":0})"},
             {"reveal", R"({"id":99})"}}) {
        const std::string expected = name == "reveal" ? "err: the file is not there any more" : "ok: null";
        EXPECT_EQ(call(*app, name, args), expected) << name;
    }
    EXPECT_EQ(test::read_file(state_file()), saved);
    EXPECT_EQ(fs::last_write_time(state_file()), saved_time);
    // The next event after them is the one a real change sends.
    EXPECT_EQ(call(*app, "resume", R"({"id":1})"), "ok: null");
    // The first event after the baseline must sit exactly at index before, which proves that the
    // unknown-id calls sent nothing. Its status depends on how far the resumed download got.
    const long next = log_.wait_for(before, [](const PageEvent&) { return true; });
    ASSERT_EQ(next, static_cast<long>(before));
    EXPECT_TRUE(is_item(log_.events()[before], "queued") || is_item(log_.events()[before], "running") ||
                is_item(log_.events()[before], "failed"))
        << log_.events()[before].payload;
}

// The manager's refusal texts are passed through unchanged, and the final list shows that no
// refused add left an entry.
TEST_F(CommandsTest, AddPassesTheManagersRefusalsOn) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    EXPECT_EQ(call(*app, "add", R"({"new":{}})"), "err: no link given");
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["ftp://host/file"]}})"),
              "err: ftp://host/file: only http and https links are supported");
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["http://h/f"],"checksum":"abc"}})"),
              "err: the checksum is not a valid sha256, sha1 or md5 value");
    // The folder as set_settings would take it: a full path whose name the system can take.
    for (std::string_view dir : {"relative/dl", "", "."})
        EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["http://h/f"],"dir":")" + std::string(dir) + R"("}})"),
                  "err: the download folder must be a full path")
            << dir;
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["http://h/f"],"dir":")" + (dir_ / "dl").string() + R"(\u0000x"}})"),
              "err: the download folder's name holds a NUL character");
    EXPECT_EQ(call(*app, "list"), "ok: []");
}

// SmallVolume mounts a 256 KiB volume (256 << 10 = 262,144 bytes) on the state folder. The
// permissions are reset so the app can write there.
TEST_F(CommandsTest, AChangeThatCannotBeSavedIsRefusedWithTheSavesText) {
    test::SmallVolume volume(state_dir(), 256 << 10);
    if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::permissions(state_dir(), fs::perms::owner_all, fs::perm_options::replace);
    auto app = start_ok();
    ASSERT_TRUE(app);
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"), "ok: 1");
    // Index 0 means the add's item event is the very first recorded event.
    ASSERT_EQ(log_.wait_for(0, [](const PageEvent& e) { return e.name == "wendaro://item"; }), 0);
    // Once the volume is full, each save fails. The expected refusal joins the state file's path
    // with the system's text for ENOSPC.
    volume.fill();
    const std::string refused = "err: could not save " + state_file().string() + ": " + os_error_text(ENOSPC);
    const std::size_t before = log_.size();
    EXPECT_EQ(call(*app, "pause", R"({"id":1})"), refused);
    EXPECT_EQ(call(*app, "add", R"({"new":{"urls":["http://127.0.0.1:1/b"],"paused":true}})"), refused);
    EXPECT_EQ(call(*app, "set_settings", R"({"settings":{"download_dir":")" + (dir_ / "dl").string() + R"("}})"),
              refused);
    // None of the refused changes is made or shown.
    EXPECT_EQ(call(*app, "list").find("http://127.0.0.1:1/b"), std::string::npos);
    EXPECT_EQ(call(*app, "get_settings").find((dir_ / "dl").string()), std::string::npos);
    // Deleting the filler frees space, so the same pause that was refused now saves, and it must
    // be the only event sent since the baseline.
    fs::remove(volume.path() / "filler");
    EXPECT_EQ(call(*app, "pause", R"({"id":1})"), "ok: null");
    ASSERT_GE(log_.wait_for(before, [](const PageEvent& e) { return e.name == "wendaro://item"; }), 0);
    EXPECT_EQ(log_.size(), before + 1) << "only the pause that was saved is sent";
    // The refused add never reaches the state file, even after a later successful save rewrites
    // it.
    EXPECT_EQ(test::read_file(state_file()).find("http://127.0.0.1:1/b"), std::string::npos);
}

// A relative folder is refused whatever its form. A folder that cannot be created gives the
// system's error: below a regular file it is os error 20, and below a missing /proc entry it is os
// error 2.
TEST_F(CommandsTest, SetSettingsWantsAFullPathItCanCreate) {
    auto app = start_ok();
    ASSERT_TRUE(app);
    test::write_file(dir_ / "a-file", "x");
    const std::string before = call(*app, "get_settings");
    struct Case {
        std::string dir;
        std::string error;
    };
    const Case cases[] = {
        {"", "err: the download folder must be a full path"},
        {".", "err: the download folder must be a full path"},
        {"downloads", "err: the download folder must be a full path"},
        {"~/Downloads", "err: the download folder must be a full path"},
        {"./a/b", "err: the download folder must be a full path"},
        {(dir_ / "a-file" / "sub").string(), "err: cannot use that folder: Not a directory (os error 20)"},
        {"/proc/wendaro-nothing/dl", "err: cannot use that folder: No such file or directory (os error 2)"},
        {(dir_ / "cut").string() + '\0' + "/dl", "err: the download folder's name holds a NUL character"},
    };
    // A settings object without download_dir is refused with the same full-path text.
    EXPECT_EQ(call(*app, "set_settings", R"({"settings":{}})"), "err: the download folder must be a full path");
    for (const auto& c : cases) {
        // The Writer escapes each folder into valid JSON, so the embedded NUL and any other path
        // characters reach the command as the case gives them.
        json::Writer w;
        w.begin_object().key("settings").begin_object().key("download_dir").string(c.dir).end_object().end_object();
        EXPECT_EQ(call(*app, "set_settings", w.text()), c.error) << c.dir;
    }
    // None of the refused cases changed the settings, and the NUL case did not create the folder
    // named by the text before the NUL.
    EXPECT_EQ(call(*app, "get_settings"), before);
    EXPECT_FALSE(fs::exists(dir_ / "cut"));

    // Missing parents are created, so all three levels exist after one call.
    const fs::path deep = dir_ / "new" / "deeper" / "dl";
    EXPECT_EQ(call(*app, "set_settings", R"({"settings":{"download_dir":")" + deep.string() + R"("}})"), "ok: null");
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_NE(call(*app, "get_settings").find(deep.string()), std::string::npos);
}

// The replaced route start offers only the default route. The sender is kept in routes_tx so it
// stays alive after the lambda returns.
TEST_F(CommandsTest, RoutesWithOnlyTheSystemRoute) {
    std::optional<WatchSender<std::vector<Route>>> routes_tx;
    SetupOptions options{.bridge_ports = test::ANY_PORT, .manager_parts = {}};
    options.manager_parts.start_routes = [&](std::shared_ptr<NetworkLimiters> limiters, WatchReceiver<Networks>) {
        auto [tx, rx] = make_watch<std::vector<Route>>({default_route(*limiters)});
        routes_tx.emplace(std::move(tx));
        return rx;
    };
    auto app = start(std::nullopt, std::move(options));
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(call(**app, "routes"), R"(ok: [{"id":"default","label":"System default","bound":false}])");
}

TEST_F(CommandsTest, PathsThatAreNotUtf8CannotBeWritten) {
    // The byte 0xff makes the state folder's path invalid UTF-8.
    const fs::path state = dir_ / "st\xff";
    auto app = start(state);
    ASSERT_TRUE(app) << app.error().text;
    // The default download folder lies inside the state folder, so the settings cannot be written
    // as JSON text.
    EXPECT_EQ(call(**app, "get_settings"), "err: JSON error: path contains invalid UTF-8 characters");
    EXPECT_EQ(call(**app, "list"), "ok: []");
    // A download whose folder cannot be written as text is refused, not added unseen.
    EXPECT_EQ(call(**app, "add", R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true}})"),
              "err: the download folder's name is not UTF-8 text: " + dir_.path().string() + "/st\uFFFD/downloads");
    EXPECT_EQ(call(**app, "list"), "ok: []");
    // One in another folder is refused too: the settings' folder keeps the state file from being
    // written, so the download would not be there after a restart.
    EXPECT_EQ(
        call(**app, "add",
             R"({"new":{"urls":["http://127.0.0.1:1/a"],"paused":true,"dir":")" + (dir_ / "ok").string() + R"("}})"),
        "err: could not save " + (state / "downloads.json").string() + ": path contains invalid UTF-8 characters");
    EXPECT_EQ(call(**app, "list"), "ok: []");
}

}  // namespace
}  // namespace wendaro
