#include "app/reveal.hpp"

#include "app/glib_ptr.hpp"
#include "platform/os/files.hpp"
#include "platform/os/process.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace wendaro {

namespace {

using Connection = GPtr<GDBusConnection>;
using Chars = GPtr<gchar, g_free>;
using Variant = GPtr<GVariant, g_variant_unref>;

constexpr int BUS_TIMEOUT_MS = 2000;
// Longer than the bus's own 25 s bound on starting a service.
constexpr int FILE_MANAGER_START_TIMEOUT_MS = 30000;
constexpr const char* BUS_VARIABLE = "DBUS_SESSION_BUS_ADDRESS";
// No transport GLib knows: connecting fails at once.
constexpr std::string_view NO_BUS_ADDRESS = "disabled:";

// A method of the bus itself (org.freedesktop.DBus); none when the call fails.
Variant call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
    return Variant(reply);
}

bool file_manager_available(GDBusConnection* bus) {
    if (auto owned = call_bus(bus, "NameHasOwner", g_variant_new("(s)", FILE_MANAGER_NAME), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has) return true;
    }
    auto names = call_bus(bus, "ListActivatableNames", nullptr, "(as)");
    if (!names) return false;
    GVariantIter* listed = nullptr;
    g_variant_get(names.get(), "(as)", &listed);
    GPtr<GVariantIter, g_variant_iter_free> iter(listed);
    bool found = false;
    const gchar* name = nullptr;
    while (!found && g_variant_iter_loop(iter.get(), "&s", &name)) found = g_strcmp0(name, FILE_MANAGER_NAME) == 0;
    return found;
}

// Sends ShowItems through the session bus; false when that could not be done.
bool show_items(const std::string& address, const std::filesystem::path& file) {
    Chars uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    if (!uri) return false;
    Connection bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!bus || !file_manager_available(bus.get())) return false;
    // A call whose answer is awaited on the caller's main loop, the connection held open until
    // then: when the file manager is not running yet, the bus starts it and hands it the call
    // only if the sender is still connected by the time it has taken its name.
    const gchar* uris[] = {uri.get(), nullptr};
    g_dbus_connection_call(
        bus.get(), FILE_MANAGER_NAME, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_START_TIMEOUT_MS, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            Connection held(G_DBUS_CONNECTION(source));  // the reference given up below
            Variant answer(g_dbus_connection_call_finish(held.get(), result, nullptr));
        },
        nullptr);
    GDBusConnection* held = bus.release();
    return g_dbus_connection_flush_sync(held, nullptr, nullptr) != FALSE;
}

// The address was set by refuse_session_bus_autolaunch.
bool autolaunch_refused() {
    const char* address = std::getenv(BUS_VARIABLE);
    return address && address == NO_BUS_ADDRESS;
}

}  // namespace

std::optional<std::string> session_bus_address() {
    if (autolaunch_refused()) return std::nullopt;
    if (const char* address = std::getenv(BUS_VARIABLE); address && *address) return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    if (!is_socket(socket)) return std::nullopt;
    Chars escaped(g_dbus_address_escape_value(socket.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

void refuse_session_bus_autolaunch() {
    // Should it fail (no memory), GLib may start a private bus, as it would have anyway.
    if (!session_bus_address()) (void)set_environment(BUS_VARIABLE, std::string(NO_BUS_ADDRESS));
}

Result<Shown, IoError> show_in_file_manager(const std::filesystem::path& file) {
    if (auto address = session_bus_address(); address && show_items(*address, file)) return Shown::file_manager;
    std::vector<std::string> drop;
    if (autolaunch_refused()) drop.push_back(BUS_VARIABLE);
    WENDARO_TRYV(start_program({"xdg-open", file.parent_path().string()}, drop));
    return Shown::folder_to_xdg_open;
}

}  // namespace wendaro
