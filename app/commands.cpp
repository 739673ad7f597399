/*
 * Maps each command name the page sends to a handler that reads its arguments through Args, calls
 * the download manager or the app's bridge state, and turns the outcome into a CommandAnswer: ok
 * with JSON text, or refused with a message. dispatch_command walks the fixed COMMANDS table to
 * find the handler. Each handler reads its keys one by one with WENDARO_ARG, which returns the
 * first argument error before anything is changed. Handlers that change the manager answer null,
 * or the manager's error text, through null_or_refused.
 */
#include "app/commands.hpp"

#include "app/reveal.hpp"
#include "engine/item.hpp"
#include "engine/manager.hpp"
#include "engine/record.hpp"
#include "engine/routes.hpp"
#include "engine/settings.hpp"
#include "net/lib.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json_read.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

namespace wendaro {

namespace fs = std::filesystem;

namespace {

// Put before a writer's error text when the list or the settings cannot be turned into JSON.
constexpr std::string_view JSON_ERROR_PREFIX = "JSON error: ";
constexpr std::string_view CANNOT_USE_FOLDER = "cannot use that folder: ";
constexpr std::string_view FILE_GONE = "the file is not there any more";

// Every answer takes one of two forms: a true flag with JSON text for the page, or a false flag
// with plain text giving the refusal.
CommandAnswer ok(std::string json) { return CommandAnswer{true, std::move(json)}; }
CommandAnswer ok_null() { return ok("null"); }
CommandAnswer refused(std::string text) { return CommandAnswer{false, std::move(text)}; }
// Null, or the text of the manager's failure (a change it made but could not save).
CommandAnswer null_or_refused(Result<void> done) { return done ? ok_null() : refused(std::move(done.error().text)); }

// One call's arguments: each read from its key, or the argument error.
class Args {
public:
    // Keeps only a view of the command name and a reference to the argument value, so an Args must
    // not outlive the call that built it; dispatch_command builds it from the table's static name.
    Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

    // The result type comes from what `read` returns: a reader giving Result<std::uint64_t> makes
    // get give Result<std::uint64_t>, with each failure rewritten by error() to name the key and
    // the command.
    template <class Read>
    auto get(std::string_view key, Read&& read) const
        -> Result<typename decltype(read(std::declval<const json::Value&>()))::value_type> {
        // A non-object argument value is searched as if it had no keys, so every required key is
        // then reported missing. For example, pause with {} gives: invalid args `id` for command
        // `pause`: command pause missing required key id.
        const json::Value* v = args_.kind == json::Kind::object ? args_.find(key) : nullptr;
        if (!v) return error(key, "command " + std::string(command_) + " missing required key " + std::string(key));
        // A fault anywhere inside the value is checked before the reader runs, so the reader only
        // ever sees values without one.
        if (const std::string* fault = json::first_fault(*v)) return error(key, *fault);
        auto r = read(*v);
        if (!r) return error(key, std::move(r.error().text));
        return std::move(*r);
    }

private:
    Error error(std::string_view key, std::string reason) const {
        return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                     "`: " + std::move(reason)};
    }
    std::string_view command_;
    const json::Value& args_;
};

// Declares `decl` from a Result, or returns the refusal from the enclosing handler. The
// temporary's name carries __LINE__ so that several uses in one handler do not clash, which also
// means two uses cannot share a line.
#define WENDARO_ARG(decl, expr)                                                                            \
    auto WENDARO_CAT(arg_, __LINE__) = (expr);                                                             \
    if (!WENDARO_CAT(arg_, __LINE__)) return refused(std::move(WENDARO_CAT(arg_, __LINE__).error().text)); \
    decl = std::move(*WENDARO_CAT(arg_, __LINE__))

// Writes the array by hand, appending each view to the same string with a comma before all but the
// first: two items give [{...},{...}], and none gives []. One view that cannot be written refuses
// the whole list.
CommandAnswer list(AppState& app, const Args&) {
    std::string out = "[";
    bool first = true;
    for (const auto& view : app.manager->list()) {
        if (!first) out += ',';
        first = false;
        if (auto written = write_item_view(out, view); !written)
            return refused(std::string(JSON_ERROR_PREFIX) + written.error().text);
    }
    out += ']';
    return ok(std::move(out));
}

// The answer is the new id as a bare decimal number; an id of 7 becomes the JSON text 7.
CommandAnswer add(AppState& app, const Args& args) {
    WENDARO_ARG(NewDownload request, args.get("new", read_new_download));
    auto added = app.manager->add(std::move(request));
    if (!added) return refused(std::move(added.error().text));
    return ok(std::to_string(*added));
}

// Shared by every command that names one download.
Result<std::uint64_t> read_id(const Args& args) { return args.get("id", json::read_u64); }

CommandAnswer pause(AppState& app, const Args& args) {
    WENDARO_ARG(std::uint64_t id, read_id(args));
    return null_or_refused(app.manager->pause(id));
}

CommandAnswer resume(AppState& app, const Args& args) {
    WENDARO_ARG(std::uint64_t id, read_id(args));
    return null_or_refused(app.manager->resume(id));
}

// id is read before deleteFile, so a call missing both reports only id.
CommandAnswer remove(AppState& app, const Args& args) {
    WENDARO_ARG(std::uint64_t id, read_id(args));
    WENDARO_ARG(bool delete_file, args.get("deleteFile", json::read_bool));
    return null_or_refused(app.manager->remove(id, delete_file));
}

CommandAnswer move_to(AppState& app, const Args& args) {
    WENDARO_ARG(std::uint64_t id, read_id(args));
    WENDARO_ARG(std::uint64_t index, args.get("index", json::read_u64));
    return null_or_refused(app.manager->move_to(id, ListIndex{index}));
}

CommandAnswer clear_completed(AppState& app, const Args&) { return null_or_refused(app.manager->clear_completed()); }

CommandAnswer get_settings(AppState& app, const Args&) {
    auto text = settings_to_json(app.manager->get_settings());
    if (!text) return refused(std::string(JSON_ERROR_PREFIX) + text.error().text);
    return ok(std::move(*text));
}

// Order matters here. The folder is checked and created before the manager sees the settings, so
// settings whose folder cannot be made are refused and never stored. create_directories leaves ec
// clear when the folder already exists.
CommandAnswer set_settings(AppState& app, const Args& args) {
    WENDARO_ARG(Settings settings, args.get("settings", read_settings));
    if (auto usable = check_download_dir(settings.download_dir); !usable) return refused(usable.error().text);
    std::error_code ec;
    fs::create_directories(settings.download_dir, ec);
    if (ec) return refused(std::string(CANNOT_USE_FOLDER) + IoError::from(ec).text);
    return null_or_refused(app.manager->set_settings(std::move(settings)));
}

CommandAnswer routes(AppState& app, const Args&) {
    json::Writer w;
    write_route_views(w, app.manager->routes());
    return ok(w.take());
}

CommandAnswer interfaces(AppState&, const Args&) { return ok(interfaces_json(list_interfaces())); }

// Copies the bridge's state while holding bridge_mutex and writes the JSON after releasing it, so
// the lock covers only the copies. Without a running bridge the port is null and the taken list
// comes from ports_held instead.
CommandAnswer bridge(AppState& app, const Args&) {
    std::optional<std::uint16_t> port;
    std::vector<TakenPort> taken;
    std::string token;
    bool autostart = false;
    {
        std::lock_guard lock(app.bridge_mutex);
        if (app.bridge) {
            port = app.bridge->port;
            taken = app.bridge->taken;
        } else {
            taken = app.ports_held;
        }
        token = app.token;
        autostart = app.autostart->load();
    }
    json::Writer w;
    w.begin_object();
    w.key("port");
    if (port) w.unsigned_integer(*port);
    else w.null();
    w.key("token").string(token);
    w.key("autostart").boolean(autostart);
    w.key("taken").begin_array();
    // Each taken port becomes {"port":N,"account":name-or-null}.
    for (const auto& t : taken) {
        w.begin_object();
        w.key("port").unsigned_integer(t.port);
        w.key("account");
        if (t.account) w.string(*t.account);
        else w.null();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return ok(w.take());
}

CommandAnswer set_bridge_autostart(AppState& app, const Args& args) {
    WENDARO_ARG(bool on, args.get("autostart", json::read_bool));
    // The in-memory switch changes first and stays changed even when the file cannot be written;
    // that failure is only reported, and the call still answers null.
    app.autostart->store(on);
    // The page is not told: the switch holds for this run, and the next start reads the file as it is.
    if (auto written = write_autostart(app.state_dir, on); !written)
        report("bridge-autostart", "cannot write the switch: " + written.error().text);
    return ok_null();
}

// A download's file is revealed only when its path's parent has the same components as the
// download's folder and the entry exists. The loop stops at the first matching id, so a match
// without a usable path still ends in FILE_GONE.
CommandAnswer reveal(AppState& app, const Args& args) {
    WENDARO_ARG(std::uint64_t id, read_id(args));
    std::optional<fs::path> file;
    for (auto& view : app.manager->list()) {
        if (view.id != id) continue;
        if (view.path && view.path->has_parent_path() && same_components(view.path->parent_path(), view.dir) &&
            entry_exists(*view.path))
            file = std::move(view.path);
        break;
    }
    if (!file) return refused(std::string(FILE_GONE));
    // Without a file manager the user is told where the file is: xdg-open may have nothing to
    // show a folder with, and says nothing then.
    auto shown = show_in_file_manager(*file);
    if (!shown)
        return refused("no file manager answered and xdg-open could not be started (" + shown.error().text +
                       "); the file is at " + file->string());
    // When a file manager showed the file the answer is null; otherwise it is the path written as
    // a JSON string.
    if (*shown == Shown::file_manager) return ok_null();
    json::Writer w;
    w.string(file->native());
    return ok(w.take());
}

// One row of COMMANDS: a name and its handler, both fixed at compile time.
struct Command {
    std::string_view name;
    CommandAnswer (*run)(AppState& app, const Args& args);
};

// Names are matched byte for byte, letter case included.
constexpr std::array<Command, 14> COMMANDS{{
    {"list", list},
    {"add", add},
    {"pause", pause},
    {"resume", resume},
    {"remove", remove},
    {"move_to", move_to},
    {"clear_completed", clear_completed},
    {"get_settings", get_settings},
    {"set_settings", set_settings},
    {"routes", routes},
    {"interfaces", interfaces},
    {"bridge", bridge},
    {"set_bridge_autostart", set_bridge_autostart},
    {"reveal", reveal},
}};

}  // namespace

// Reads through a field table in which each row names a key and the member its reader fills.
// Because every row is optional, a key absent from the object leaves its member as NewDownload
// starts it.
Result<NewDownload> read_new_download(const json::Value& v) {
    using json::member, json::nullable, json::read_string;
    constexpr auto optional = json::Need::optional;
    static constexpr std::array<json::Field<NewDownload>, 6> rows{{
        {"urls", optional, member<&NewDownload::urls, json::read_strings>},
        {"dir", optional, member<&NewDownload::dir, nullable<read_string>>},
        {"file_name", optional, member<&NewDownload::file_name, nullable<read_string>>},
        {"headers", optional, member<&NewDownload::headers, read_headers>},
        {"checksum", optional, member<&NewDownload::checksum, nullable<read_string>>},
        {"paused", optional, member<&NewDownload::paused, json::read_bool>},
    }};
    return json::read_object(v, "struct NewDownload", rows);
}

// A linear search over the fourteen rows. The handler gets an Args built from the row's static
// name, so the name view that Args keeps stays valid.
std::optional<CommandAnswer> dispatch_command(AppState& app, std::string_view name, const json::Value& args) {
    for (const auto& command : COMMANDS)
        if (command.name == name) return command.run(app, Args(command.name, args));
    return std::nullopt;
}

}  // namespace wendaro
