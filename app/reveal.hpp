// Showing a finished file in the user's file manager.
//
// On the session bus, when the name org.freedesktop.FileManager1 is owned or can be
// activated: ShowItems([the file's URI], "") sent without waiting for the reply. Otherwise
// `xdg-open` (found through PATH) is started on the file's folder, the folder as its one
// argument (no shell), and not waited for. The session bus is $DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus when that socket exists; nothing ever starts a bus.
//
// Thread: one whose GLib main context runs (the UI thread): the answer to ShowItems comes back
// on the caller's thread-default main context, and each call's own bus connection stays open
// until it has, so that a file manager the bus has to start still gets the call. Blocks the
// caller for a few bus round trips or the start of xdg-open.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace wendaro {

inline constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";

// The address of the session bus as described above; none when there is no bus.
std::optional<std::string> session_bus_address();

// Called first thing in `main`, before any thread starts. Without a session bus, sets
// DBUS_SESSION_BUS_ADDRESS to an address GLib cannot use, so that nothing in this process starts
// a private bus for its D-Bus lookups (GTK's file-transfer portal, WebKit's accessibility bus):
// each fails at once instead, and an assistive tool on the display is still found through the
// display's AT_SPI_BUS property. The programs `show_in_file_manager` starts do not get that
// address, so they may start a bus of their own as before.
void refuse_session_bus_autolaunch();

// Who was given the file: the file manager on the bus, or, with none there, xdg-open its
// folder (whether anything then shows it is not known).
enum class Shown { file_manager, folder_to_xdg_open };

// Shows `file` (an absolute path) selected in the file manager. Fails only when xdg-open
// cannot be started, with the system's error.
Result<Shown, IoError> show_in_file_manager(const std::filesystem::path& file);

}  // namespace wendaro
