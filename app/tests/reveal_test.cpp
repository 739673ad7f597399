// reveal against a private session bus with a FileManager1 stand-in, and against a stand-in
// xdg-open on PATH when no file manager is on the bus.
#include "app/reveal.hpp"

#include "app/glib_ptr.hpp"
#include "app/tests/app_fixture.hpp"
#include "engine/record.hpp"
#include "platform/base/json.hpp"
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <optional>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// A session bus of our own: dbus-daemon started for the test and stopped with it. Its
// configuration names no service folder of this machine, so nothing here can be activated on
// it; the services written into `service_dir` can be.
class PrivateBus {
public:
    explicit PrivateBus(const std::vector<std::pair<std::string, std::string>>& services = {}) {
        const fs::path service_dir = config_.path() / "services";
        fs::create_directories(service_dir);
        for (const auto& [name, exec] : services)
            test::write_file(service_dir / (name + ".service"),
                             "[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n");
        test::write_file(
            config_.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=" +
                config_.path().string() + "</listen><servicedir>" + service_dir.string() +
                "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon as the started child, and --print-address=1 writes the bus
        // address to its stdout, which address() returns; an empty address means the daemon did
        // not start.
        daemon_.emplace(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + (config_.path() / "bus.conf").string(), "--nofork", "--print-address=1"});
    }
    const std::string& address() const { return daemon_->first_line(); }

private:
    test::TempDir config_;
    std::optional<test::ChildProcess> daemon_;  // stopped before its configuration goes
};

// Owns org.freedesktop.FileManager1 on the bus and records the ShowItems calls.
class FileManagerStub {
public:
    // The bus work runs on its own thread with its own main loop. The constructor waits up to
    // test::patience for run() to report, so owned() is settled once it returns: false if the name
    // could not be taken or the wait ran out.
    explicit FileManagerStub(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, test::patience, [&] { return ready_; });
    }
    ~FileManagerStub() {
        // Quitting the loop lets run() close the connection and return, so the join can finish.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // The first call as "ShowItems <uri>... <startup id>", once it came.
    std::optional<std::string> wait_call() {
        // Waits up to test::patience for a call; only the first recorded call is returned, and any
        // later ones are kept but ignored.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, test::patience, [&] { return !calls_.empty(); });
        if (calls_.empty()) return std::nullopt;
        return calls_.front();
    }

private:
    void run(const std::string& address) {
        // Pushing a private context as this thread's default makes the connection dispatch its
        // method calls on this thread's loop rather than on the global one.
        GPtr<GMainContext, g_main_context_unref> context(g_main_context_new());
        g_main_context_push_thread_default(context.get());
        {
            GPtr<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(context.get(), FALSE));
            loop_ = loop.get();
            // The flags make this a client that authenticates and registers with the message bus,
            // which it must do before it can request a name.
            GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr));
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
                "</method></interface></node>";
            GPtr<GDBusNodeInfo, g_dbus_node_info_unref> info(g_dbus_node_info_new_for_xml(xml, nullptr));
            // Only method calls are handled; the slots for getting and setting properties are
            // empty.
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                    auto* stub = static_cast<FileManagerStub*>(self);
                    const gchar** listed = nullptr;
                    const gchar* startup_id = nullptr;
                    // ^a&s gives a newly allocated array of strings borrowed from `parameters`;
                    // only the array itself is freed, by the GPtr.
                    g_variant_get(parameters, "(^a&s&s)", &listed, &startup_id);
                    GPtr<const gchar*, g_free> uris(listed);
                    std::string call = method;
                    for (const gchar** u = uris.get(); u && *u; ++u) call += std::string(" <") + *u + ">";
                    call += std::string(" <") + startup_id + ">";
                    {
                        std::lock_guard lock(stub->mutex_);
                        stub->calls_.push_back(std::move(call));
                    }
                    stub->changed_.notify_all();
                    // An empty reply answers the caller, so its call does not wait for a timeout.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            bool owned = false;
            if (bus && info) {
                // The object is registered before the name is requested, so a call arriving as
                // soon as the name is owned finds it.
                g_dbus_connection_register_object(bus.get(), "/org/freedesktop/FileManager1", info->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
                    bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", FILE_MANAGER_NAME, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
                if (reply) {
                    guint32 result = 0;
                    g_variant_get(reply.get(), "(u)", &result);
                    owned = result == 1;  // primary owner
                }
            }
            {
                // ready_ is set even when the connection or the name failed, so the constructor
                // does not wait out its full patience.
                std::lock_guard lock(mutex_);
                ready_ = true;
                owned_ = owned;
            }
            changed_.notify_all();
            g_main_loop_run(loop_);
            // The connection is closed after the loop ends, while the private context is still the
            // thread's default.
            if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        }
        g_main_context_pop_thread_default(context.get());
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::string> calls_;
};

class RevealTest : public test::AppFixture {
protected:
    // A state file with finished downloads, written before set-up reads it.
    void write_state(const std::vector<Record>& records) {
        Saved saved;
        saved.settings.download_dir = folder_;
        // next_id follows the last record; for example, three records give 4.
        saved.next_id = records.size() + 1;
        saved.items = records;
        auto text = write_saved(saved);
        ASSERT_TRUE(text);
        fs::create_directories(state_dir());
        test::write_file(state_file(), *text);
    }
    Record finished(std::uint64_t id, fs::path path, Status status = Status::completed) {
        Record r;
        r.id = id;
        r.urls = {"http://h/" + std::to_string(id)};
        r.dir = folder_;
        r.status = status;
        // Only a completed record gets a path; any other keeps none, even when a path is passed.
        if (status == Status::completed) r.path = std::move(path);
        r.shown_name = "f";
        r.added_at = 1;
        return r;
    }

    // The call the file manager stand-in records for showing file_.
    std::string show_items_call() const {
        // The expected call holds the file's URI as GLib escapes it, followed by an empty startup
        // id.
        GPtr<gchar, g_free> uri(g_filename_to_uri(file_.c_str(), nullptr, nullptr));
        return std::string("ShowItems <") + uri.get() + "> <>";
    }

    // A folder whose name holds blanks and both kinds of quotes.
    const fs::path folder_ = dir_ / "my \"down loads\" 'here'";
    const fs::path file_ = folder_ / "a file.bin";
};

TEST_F(RevealTest, OnlyAFinishedFileDirectlyInItsFolderIsShown) {
    fs::create_directories(folder_ / "sub");
    test::write_file(file_, "x");
    test::write_file(folder_ / "sub" / "b.bin", "x");
    test::write_file(dir_ / "elsewhere.bin", "x");
    // Each record misses one condition: 1 sits in a subfolder, 2 lies outside the folder, 3 is not
    // on disk, 4 is paused, 5 failed and 6 has a relative path. Id 7 has no record at all. All of
    // them get the same refusal.
    write_state({
        finished(1, folder_ / "sub" / "b.bin"),
        finished(2, dir_ / "elsewhere.bin"),
        finished(3, folder_ / "gone.bin"),
        finished(4, file_, Status::paused),
        finished(5, file_, Status::failed),
        finished(6, "b.bin"),
    });
    auto app = start_ok();
    ASSERT_TRUE(app);
    for (int id = 1; id <= 7; ++id)
        EXPECT_EQ(call(*app, "reveal", "{\"id\":" + std::to_string(id) + "}"), "err: the file is not there any more")
            << id;
}

TEST_F(RevealTest, ShowsTheFileThroughTheFileManagerOnTheSessionBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    FileManagerStub stub(bus.address());
    ASSERT_TRUE(stub.owned());
    fs::create_directories(folder_);
    test::write_file(file_, "x");
    // The folder given with a trailing separator and a doubled one still holds the file.
    Record r = finished(1, file_);
    r.dir = folder_.string() + "//";
    write_state({r});
    auto app = start_ok();
    ASSERT_TRUE(app);
    // The address is set after the app has started, for the reveal call, and undone at the end of
    // the test.
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    EXPECT_EQ(call(*app, "reveal", R"({"id":1})"), "ok: null");
    const std::string expected = show_items_call();
    // Spaces and double quotes are percent-escaped, while single quotes stay as they are.
    EXPECT_NE(expected.find("my%20%22down%20loads%22%20'here'/a%20file.bin"), std::string::npos);
    EXPECT_EQ(stub.wait_call(), expected);
}

// The file manager is not running but can be started by the bus: the call starts it and
// reaches it once it has taken its name (the started program only leaves a mark here, and
// the test's stand-in takes the name when it sees that mark).
TEST_F(RevealTest, AFileManagerTheBusCanStartIsStartedAndGetsTheCall) {
    const fs::path mark = dir_ / "file-manager-started";
    // The service's Exec leaves the mark and then sleeps, so the started program never takes the
    // name itself.
    PrivateBus bus({{FILE_MANAGER_NAME, "/bin/sh -c \"touch '" + mark.string() + "'; exec sleep 10\""}});
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    fs::create_directories(folder_);
    test::write_file(file_, "x");
    write_state({finished(1, file_)});
    auto app = start_ok();
    ASSERT_TRUE(app);
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    EXPECT_EQ(call(*app, "reveal", R"({"id":1})"), "ok: null");
    // Polls for the mark every 10 ms, up to test::patience.
    const auto until = std::chrono::steady_clock::now() + test::patience;
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(mark)) << "the bus did not start the file manager";
    FileManagerStub stub(bus.address());
    ASSERT_TRUE(stub.owned());
    const std::string expected = show_items_call();
    EXPECT_EQ(stub.wait_call(), expected);
}

TEST_F(RevealTest, WithoutAFileManagerXdgOpenGetsTheFolderAsOneArgumentAndThePageTheFilesPath) {
    fs::create_directories(folder_);
    test::write_file(file_, "x");
    write_state({finished(1, file_)});
    auto app = start_ok();
    ASSERT_TRUE(app);

    PrivateBus bus;  // a bus without the file manager's name
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path record = dir_ / "xdg-open-args";
    test::write_file(bin / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"${DBUS_SESSION_BUS_ADDRESS-none}\" > '" +
                         record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    test::ScopedEnv path_env("PATH", path.c_str());
    // The unusable address a start without a session bus runs with is not handed on.
    const std::pair<const char*, std::string> cases[] = {
        {bus.address().c_str(), bus.address()}, {nullptr, "none"}, {"disabled:", "none"}};
    for (const auto& [address, handed_on] : cases) {
        test::ScopedEnv address_env("DBUS_SESSION_BUS_ADDRESS", address);
        // XDG_RUNTIME_DIR points at a folder with no bus socket, so no default session bus is
        // found there.
        test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", dir_.path().c_str());  // no bus socket there
        // The old record is removed so each case waits for its own.
        fs::remove(record);
        json::Writer answer;
        answer.string(file_.native());
        // The answer is the file's path as a JSON string, escaped the way the app's writer does
        // it.
        EXPECT_EQ(call(*app, "reveal", R"({"id":1})"), "ok: " + answer.text()) << "no file manager answered";
        const auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Expected: one argument, the folder, then the address that was handed on.
        EXPECT_EQ(test::read_file(record), "1\n" + folder_.string() + "\n" + handed_on + "\n");
    }
}

TEST_F(RevealTest, AnXdgOpenThatCannotStartIsRefusedWithTheSystemsErrorAndTheFilesPath) {
    fs::create_directories(folder_);
    test::write_file(file_, "x");
    write_state({finished(1, file_)});
    auto app = start_ok();
    ASSERT_TRUE(app);
    const fs::path empty = dir_ / "empty-bin";
    fs::create_directories(empty);
    // PATH names an empty folder so xdg-open cannot be found, and with both bus variables unset no
    // file manager is reached; the error carries the system's text for the missing program and the
    // file's path.
    test::ScopedEnv path_env("PATH", empty.c_str());
    test::ScopedEnv address_env("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(call(*app, "reveal", R"({"id":1})"),
              "err: no file manager answered and xdg-open could not be started (No such file or directory (os "
              "error 2)); the file is at " +
                  file_.string());
}

}  // namespace
}  // namespace wendaro
