#include "app/state.hpp"

#include "app/identity.hpp"
#include "app/offer.hpp"
#include "bridge/token.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/os/user.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <glib.h>
#include <cstdlib>
#include <utility>

namespace wendaro {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool absolute(const char* value) { return value && *value && fs::path(value).is_absolute(); }

// Refuses a folder that another user owns or that others may write, as ssh refuses such a
// home folder.
Result<void> check_own_folder(std::string_view what, const fs::path& dir) {
    auto access = folder_access(dir);
    std::string reason;
    if (!access) reason = access.error().text;
    else if (!access->owned_by_user) reason = "it belongs to another user";
    else if (access->writable_by_others) reason = "other users may write to it";
    else return {};
    return Error{"refusing " + std::string(what) + " " + dir.string() + ": " + reason};
}

}  // namespace

Result<fs::path> state_dir_from(const char* wendaro_state_dir, const char* xdg_data_home, const char* home) {
    using boost::system::in_place_value;
    if (absolute(wendaro_state_dir)) return {in_place_value, fs::path(wendaro_state_dir)};
    if (absolute(xdg_data_home)) return {in_place_value, fs::path(xdg_data_home) / APP_IDENTIFIER};
    if (absolute(home)) return {in_place_value, fs::path(home) / ".local" / "share" / APP_IDENTIFIER};
    return Error{"unknown path"};
}

Result<fs::path> resolve_state_dir() {
    const char* home = std::getenv("HOME");
    std::optional<std::string> fallback;
    if (!absolute(home)) {
        fallback = home_from_user_database();
        home = fallback ? fallback->c_str() : nullptr;
    }
    return state_dir_from(std::getenv(STATE_DIR_VARIABLE.data()), std::getenv("XDG_DATA_HOME"), home);
}

Result<void> prepare_state_dir(const fs::path& state_dir) {
    if (auto made = make_private_folders(state_dir); !made) return Error{made.error().text};
    return check_own_folder("the state folder", state_dir);
}

fs::path default_download_dir(const fs::path& state_dir) {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return fs::path(dir);
    return state_dir / "downloads";
}

bool read_autostart(const fs::path& state_dir) {
    auto text = read_whole_file(state_dir / AUTOSTART_FILE_NAME);
    return text && json::is_valid_utf8(*text) && trim_white_space(*text) == "1";
}

Result<void, IoError> write_autostart(const fs::path& state_dir, bool on) {
    const fs::path path = state_dir / AUTOSTART_FILE_NAME;
    fs::path tmp = path;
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
    if (bridge) backend.bridge = *bridge;
    co_return backend;
}

Result<std::shared_ptr<AppState>> setup(asio::any_io_executor executor, EventSink sink, SetupOptions options) {
    WENDARO_TRY(fs::path state_dir, resolve_state_dir());
    const fs::path download_dir = default_download_dir(state_dir);
    WENDARO_TRYV(prepare_state_dir(state_dir));
    auto token = load_or_create_token(state_dir);
    if (!token) return Error{token.error().text};
    auto autostart = std::make_shared<std::atomic<bool>>(read_autostart(state_dir));

    auto backend =
        asio::co_spawn(executor,
                       start_backend(executor, state_dir, download_dir, autostart, *token, std::move(options)),
                       asio::use_future)
            .get();
    if (!backend) return Error{backend.error().text};

    spawn_detached(executor, "forward_events", forward_events(std::move(sink), backend->manager->subscribe()));

    auto app = std::make_shared<AppState>();
    app->token = std::move(*token);
    app->state_dir = std::move(state_dir);
    app->manager = std::move(backend->manager);
    app->autostart = std::move(autostart);
    app->bridge = backend->bridge;
    return app;
}

}  // namespace wendaro
