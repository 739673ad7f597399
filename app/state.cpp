/*
 * Works out where the state and the downloads live, checks ownership and permissions through
 * folder_access, keeps the autostart file and runs the whole set-up. setup goes in a fixed order:
 * the state folder is resolved and prepared, then the download folder is chosen, the token loaded
 * and autostart read. It then waits for start_backend on the executor, spawns the event forwarder
 * and fills the AppState. Download candidates that fail a check are reported through
 * report("set-up", ...) and passed over. Only the last one, in the state folder, turns a failed
 * check into an error.
 */
#include "app/state.hpp"

#include "app/identity.hpp"
#include "app/offer.hpp"
#include "bridge/token.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/os/user.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace wendaro {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Null, empty and relative values all count as unset: XDG_DATA_HOME=data is ignored.
bool absolute(const char* value) { return value && *value && fs::path(value).is_absolute(); }

// Why `dir` is no folder of this user's alone (another user owns it or others may write to
// it, the rule ssh has for a home folder), or nothing when it is.
std::optional<std::string> not_own_folder(const fs::path& dir) {
    auto access = folder_access(dir);
    // A folder whose access cannot be read is refused too, with that error as the reason.
    if (!access) return access.error().text;
    if (!access->owned_by_user) return "it belongs to another user";
    if (access->writable_by_others) return "other users may write to it";
    return std::nullopt;
}

Result<void> check_own_folder(std::string_view what, const fs::path& dir) {
    if (auto reason = not_own_folder(dir))
        return Error{"refusing " + std::string(what) + " " + dir.string() + ": " + *reason};
    return {};
}

bool entry_missing(const fs::path& path) {
    auto access = folder_access(path);
    // Only ENOENT counts as missing; any other failure, such as a denied lookup, means the entry
    // may exist.
    return !access && access.error().code == ENOENT;
}

void pass_over(const fs::path& dir, std::string_view reason) {
    // The name goes through replace_invalid_utf8 because it may not be UTF-8, which is exactly
    // what has_text_name reports.
    report("set-up",
           "not using " + replace_invalid_utf8(dir.native()) + " as the download folder: " + std::string(reason));
}

bool has_text_name(const fs::path& dir) {
    if (json::is_valid_utf8(dir.native())) return true;
    pass_over(dir, "its name is not UTF-8 text");
    return false;
}

// Whether downloads may go to the existing `dir`; when not, the reason is reported.
bool can_hold_downloads(const fs::path& dir) {
    // The name is checked first, so a folder with a non-UTF-8 name gets that one report and no
    // ownership check.
    if (!has_text_name(dir)) return false;
    auto reason = not_own_folder(dir);
    if (reason) pass_over(dir, *reason);
    return !reason;
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home);
    // HOME is taken only when it is an absolute path; otherwise the user database decides.
    return home_from_user_database();
}

}  // namespace

// WENDARO_STATE_DIR=/s gives /s itself, with no identifier appended; unset with XDG_DATA_HOME=/x
// gives /x/APP_IDENTIFIER.
Result<fs::path> state_dir_from(const char* wendaro_state_dir, const char* xdg_data_home, const char* home) {
    using boost::system::in_place_value;
    if (absolute(wendaro_state_dir)) return {in_place_value, fs::path(wendaro_state_dir)};
    if (absolute(xdg_data_home)) return {in_place_value, fs::path(xdg_data_home) / APP_IDENTIFIER};
    if (absolute(home)) return {in_place_value, fs::path(home) / ".local" / "share" / APP_IDENTIFIER};
    return Error{"unknown path"};
}

Result<fs::path> resolve_state_dir() {
    const auto home = home_folder();
    return state_dir_from(std::getenv(STATE_DIR_VARIABLE.data()), std::getenv("XDG_DATA_HOME"),
                          home ? home->c_str() : nullptr);
}

Result<fs::path> prepare_state_dir(const fs::path& state_dir) {
    // The folders are made before any check, so resolved_path and folder_access below see an
    // existing folder.
    if (auto made = make_private_folders(state_dir); !made) return Error{made.error().text};
    const auto refuse = [&](const std::string& reason) {
        return Error{"refusing the state folder " + state_dir.string() + ": " + reason};
    };
    // Links are resolved first; the checks and the returned path both use this resolved form.
    auto resolved = resolved_path(state_dir);
    if (!resolved) return refuse(resolved.error().text);
    if (auto reason = not_own_folder(*resolved)) return refuse(*reason);
    // Climbs from the parent to the root, stopping where parent_path returns itself:
    // /home/u/.local/share/app checks /home/u/.local/share, /home/u/.local, /home/u, /home and
    // then /.
    for (fs::path above = resolved->parent_path();; above = above.parent_path()) {
        auto access = folder_access(above);
        if (!access) return refuse(above.string() + ", a folder above it: " + access.error().text);
        // A root-owned folder is allowed above, as /home usually is, but the state folder itself
        // must be the user's (checked above).
        if (!access->owned_by_user && !access->owned_by_root)
            return refuse(above.string() + ", a folder above it, belongs to another user");
        // A sticky folder such as /tmp lets others add entries but not rename those of other
        // users, so it passes.
        if (access->writable_by_others && !access->sticky)
            return refuse("other users may rename what " + above.string() + ", a folder above it, holds");
        if (above == above.parent_path()) break;
    }
    return {boost::system::in_place_value, std::move(*resolved)};
}

Result<fs::path> choose_download_dir(const char* xdg, const char* home, const fs::path& state_dir) {
    using boost::system::in_place_value;
    const bool has_home = absolute(home);
    // An XDG entry naming the home folder itself, such as /home/u/ with HOME=/home/u, means no
    // Downloads folder and is skipped.
    if (absolute(xdg) && !(has_home && same_components(xdg, home))) {
        const fs::path dir(xdg);
        // A missing XDG folder is taken without checks; the short circuit keeps can_hold_downloads
        // from reporting on a folder that is not there.
        if (entry_missing(dir) || can_hold_downloads(dir)) return {in_place_value, dir};
    }
    if (has_home) {
        const fs::path dir = fs::path(home) / "Downloads";
        if (!has_text_name(dir)) {
            // Nothing is made that would not be used.
        } else if (auto made = make_folder(dir, 0755)) {
            if (can_hold_downloads(dir)) return {in_place_value, dir};
        } else if (made.error().code != ENOENT) {  // ENOENT: there is no home folder
            pass_over(dir, "it cannot be made: " + made.error().text);
        }
    }
    const fs::path dir = state_dir / "downloads";
    // Unlike the earlier candidates, an existing but unsuitable fallback is an error, because
    // nothing else is left; a missing one is returned unmade.
    if (!entry_missing(dir)) WENDARO_TRYV(check_own_folder("the download folder", dir));
    return {in_place_value, dir};
}

Result<fs::path> default_download_dir(const fs::path& state_dir) {
    const auto home = home_folder();
    return choose_download_dir(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home->c_str() : nullptr,
                               state_dir);
}

bool read_autostart(const fs::path& state_dir) {
    const fs::path path = state_dir / AUTOSTART_FILE_NAME;
    auto text = read_small_file(path, MAX_AUTOSTART_FILE_BYTES);
    // A missing file is silently off; other read failures, such as a size over the limit, are
    // reported and also mean off.
    if (!text && text.error().code != ENOENT)
        report("set-up", path.string() + " cannot be used (" + text.error().text + "): offers are added paused");
    // "1\n" and " 1 " turn it on; "0", "true", an empty file or invalid UTF-8 leave it off.
    return text && json::is_valid_utf8(*text) && trim_white_space(*text) == "1";
}

Result<void, IoError> write_autostart(const fs::path& state_dir, bool on) {
    const fs::path path = state_dir / AUTOSTART_FILE_NAME;
    fs::path tmp = path;
    // The temporary file sits beside bridge-autostart, in the same folder.
    tmp += ".tmp";
    return write_file_replacing(path, tmp, on ? "1" : "0", 0600);
}

asio::awaitable<Result<Backend, IoError>> start_backend(asio::any_io_executor executor, fs::path state_dir,
                                                        fs::path default_download_dir,
                                                        std::shared_ptr<std::atomic<bool>> autostart, std::string token,
                                                        SetupOptions options) {
    auto manager = Manager::load(executor, state_dir, default_download_dir, std::move(options.manager_parts));
    if (!manager) co_return manager.error();
    Backend backend;
    backend.manager = *manager;
    auto bridge = start_bridge(executor, std::move(token), make_offer_handler(*manager, std::move(autostart)),
                               options.bridge_ports);
    // With no bridge, the ports others were holding are kept so they can be shown later.
    if (bridge) backend.bridge = *bridge;
    else backend.ports_held = held_ports(options.bridge_ports);
    co_return backend;
}

Result<std::shared_ptr<AppState>> setup(asio::any_io_executor executor, EventSink sink, SetupOptions options) {
    WENDARO_TRY(const fs::path given_state_dir, resolve_state_dir());
    WENDARO_TRY(fs::path state_dir, prepare_state_dir(given_state_dir));
    WENDARO_TRY(const fs::path download_dir, default_download_dir(state_dir));
    auto token = load_or_create_token(state_dir);
    if (!token) return Error{token.error().text};
    auto autostart = std::make_shared<std::atomic<bool>>(read_autostart(state_dir));

    // use_future plus get() blocks this thread until the coroutine finishes on the executor's
    // threads, so setup must not run on a thread the runtime needs.
    auto backend =
        asio::co_spawn(executor,
                       start_backend(executor, state_dir, download_dir, autostart, *token, std::move(options)),
                       asio::use_future)
            .get();
    if (!backend) return Error{backend.error().text};

    // The forwarder starts only once the manager exists, since it subscribes to that manager's
    // events.
    spawn_detached(executor, "forward_events", forward_events(std::move(sink), backend->manager->subscribe()));

    // The AppState is built only after every step has succeeded; any earlier failure returns
    // before anything is kept.
    auto app = std::make_shared<AppState>();
    app->token = std::move(*token);
    app->state_dir = std::move(state_dir);
    app->manager = std::move(backend->manager);
    app->autostart = std::move(autostart);
    app->bridge = backend->bridge;
    app->ports_held = std::move(backend->ports_held);
    return app;
}

}  // namespace wendaro
