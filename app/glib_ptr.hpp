// Owning pointers for GLib's values: the one way this program holds a reference or an
// allocation of GLib, GIO, GTK or WebKit, whether as a local, a member or the data of a
// callback. Each is released with its own function when its holder goes:
//   GPtr<WebKitSettings> settings(webkit_settings_new());           g_object_unref
//   GPtr<gchar, g_free> text(jsc_value_to_string(value));
//   GPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(...));
// A reference handed over to a call that takes it is given up with release().
#pragma once

#include <glib-object.h>

#include <memory>

namespace wendaro {

template <auto Release>
struct GRelease {
    template <class T>
    void operator()(T* p) const noexcept {
        Release(p);
    }
};

template <class T, auto Release = g_object_unref>
using GPtr = std::unique_ptr<T, GRelease<Release>>;

}  // namespace wendaro
