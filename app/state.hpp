// Set-up of the application: where the state lives, the pairing token, the autostart switch,
// the back end (download manager and browser bridge) and the event forwarder, gathered in the
// AppState that every command receives.
//
// Folders (Linux):
//   state folder      $WENDARO_STATE_DIR when it is an absolute path, taken unchanged; else
//                     $XDG_DATA_HOME (when absolute; default ~/.local/share) joined with the
//                     application's identifier (APP_IDENTIFIER, set in CMakeLists.txt)
//   download folder   the XDG Downloads folder (g_get_user_special_dir); else ~/Downloads,
//                     made when missing, as xdg-user-dirs makes it; else `downloads` in the
//                     state folder (see choose_download_dir). Only a fresh state file takes it.
//   bridge-autostart  in the state folder: on when its UTF-8 text, trimmed of white space, is
//                     exactly "1"; anything else, no file or an unreadable one means off.
//
// Threads: `setup` is called once, by the program on a side thread of its own once the window
// exists, while the runtime behind `executor` is running on its own threads (it blocks its
// caller until start_backend has run there, so a runtime that does not run would hang it; it
// touches no GTK or WebKit). The manager's tasks, the bridge and the forwarder then run on the
// runtime; the forwarder calls the event sink there. The AppState is handed to the UI thread
// before any command runs, and is read by the commands there; only its
// autostart flag changes after set-up (an atomic, also read by the offer handler on runtime
// threads) and `bridge` is read under its mutex.
// Ownership: the host keeps the AppState until the process ends; the manager and the flag are
// shared with the offer handler and the manager's own tasks.
#pragma once

#include "app/events.hpp"
#include "bridge/lib.hpp"
#include "engine/manager.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendaro {

inline constexpr std::string_view STATE_DIR_VARIABLE = "WENDARO_STATE_DIR";
inline constexpr std::string_view AUTOSTART_FILE_NAME = "bridge-autostart";
inline constexpr std::uint64_t MAX_AUTOSTART_FILE_BYTES = 4096;  // it holds one character

struct AppState {
    std::string token;  // the pairing token
    std::filesystem::path state_dir;
    std::shared_ptr<Manager> manager;
    std::shared_ptr<std::atomic<bool>> autostart;  // whether offers start at once
    std::mutex bridge_mutex;
    std::optional<BridgeHandle> bridge;  // under bridge_mutex; none when not listening
    std::vector<TakenPort> ports_held;   // under bridge_mutex; with no bridge: the ports others held
};

// The state folder from the three variables' values (null: unset): the first when absolute,
// else the XDG data folder (XDG_DATA_HOME when absolute, else HOME/.local/share with HOME
// absolute) joined with APP_IDENTIFIER; "unknown path" when neither gives a folder.
Result<std::filesystem::path> state_dir_from(const char* wendaro_state_dir, const char* xdg_data_home,
                                             const char* home);
// The same from this process's environment (HOME falling back to the password database).
Result<std::filesystem::path> resolve_state_dir();

// Makes the state folder when it is missing (0700, with its missing parents), then refuses
// it, naming it and the reason, when another user owns it or others may write it: whoever
// could write there could plant the pairing token, the downloads and the seal key the
// program reads. Nothing is written into a refused folder.
// The folders above it are checked too, as ssh checks a user's files: each, up to /, must
// belong to the user or to root and must not be writable by others unless it is sticky.
// Whoever may rename entries in one of them could swap the checked folder for one of their
// own between the check and a later read. The check goes by the folder's resolved path (no
// links), and that path is the result: every later use names the folders that were checked.
Result<std::filesystem::path> prepare_state_dir(const std::filesystem::path& state_dir);

// The default download folder from the XDG Downloads folder `xdg` (null: not set), the home
// folder `home` (null: none) and the state folder, the first of these that can hold downloads:
//   `xdg`, when it is a full path other than the home folder itself (an entry of "$HOME/"
//     means no such folder; some GLib versions also give the home folder for a missing entry);
//     a missing one is taken as it is (the first download makes it);
//   `home`/Downloads, made (0755, the umask applied) when missing and the home folder exists;
//   `state_dir`/downloads, not made here.
// Passed over, with a report saying why: a folder whose name is not UTF-8 text (no download in
// it could be saved or shown), one that is not a folder, and one that another user owns or that
// others may write to (they could plant files and links where the downloads go). Such a
// `state_dir`/downloads is not passed over but refused: the error names it and the reason.
Result<std::filesystem::path> choose_download_dir(const char* xdg, const char* home,
                                                  const std::filesystem::path& state_dir);
// The same with GLib's XDG Downloads folder and this process's home folder (HOME when it is
// a full path, else the user database's).
Result<std::filesystem::path> default_download_dir(const std::filesystem::path& state_dir);

// Reads `state_dir`/bridge-autostart as described above; a link there, a file that is not a
// regular one and one longer than MAX_AUTOSTART_FILE_BYTES are off, and reported.
bool read_autostart(const std::filesystem::path& state_dir);
// Replaces the file with "1" or "0", no line end.
Result<void, IoError> write_autostart(const std::filesystem::path& state_dir, bool on);

struct Backend {
    std::shared_ptr<Manager> manager;
    std::optional<BridgeHandle> bridge;
    std::vector<TakenPort> ports_held;  // when no port bound: the ports another listener held
};

// What set-up may be given besides the executor and the sink (tests).
struct SetupOptions {
    std::span<const std::uint16_t> bridge_ports = BRIDGE_PORTS;
    ManagerParts manager_parts;  // empty members: the real engine
};

// Loads the manager, then starts the bridge with a copy of the token, the offer handler and
// `ports`; a bridge that cannot start is no error (no handle). Fails only as Manager::load.
// Runs on the runtime behind `executor`.
boost::asio::awaitable<Result<Backend, IoError>> start_backend(boost::asio::any_io_executor executor,
                                                               std::filesystem::path state_dir,
                                                               std::filesystem::path default_download_dir,
                                                               std::shared_ptr<std::atomic<bool>> autostart,
                                                               std::string token, SetupOptions options);

// The whole set-up, in order: state folder, the state folder made (0700 for the folders it
// makes), checked and resolved as prepare_state_dir does, download folder, the token, the autostart
// switch, start_backend run to completion, then the forwarder subscribed and spawned with
// `sink`. The error text is what the host appends to "Failed to setup app: error encountered
// during setup hook: ".
Result<std::shared_ptr<AppState>> setup(boost::asio::any_io_executor executor, EventSink sink,
                                        SetupOptions options = {});

}  // namespace wendaro
