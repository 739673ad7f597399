// The application's fixed configuration (identity, the one window, the content security
// policy, the compiled-in page) and the serving of the page's files from it.
//
// Serving: the host hands over the path of a request to the page's origin (wendaro://app/...):
// the leading "/" is removed, an empty path means "index.html", the entry is found in the
// table and answered decompressed with a content type from its extension; an HTML file also
// gets the completed policy: CONTENT_SECURITY_POLICY plus "script-src 'self'" and the two
// script hashes. A path the table lacks is a 404.
//
// Thread: build_context once at start, on any thread; serve on any thread (the host calls it
// on the UI thread), any number at once: the context is never changed after it is built.
// Ownership: the context refers to the table, which lives for the whole process.
#pragma once

#include "app/frontend_table.hpp"
#include "app/identity.hpp"
#include "app/page_values.hpp"
#include "app/window_config.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace wendaro {

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

struct AppContext {
    std::string_view product_name = wendaro::product_name;
    std::string_view identifier = APP_IDENTIFIER;
    WindowConfig window;
    std::string_view csp = CONTENT_SECURITY_POLICY;
    const EmbeddedTable* table = nullptr;
};

AppContext build_context(const EmbeddedTable& table);

ServedFile serve(const AppContext& context, std::string_view path);

// The content type for a file name's extension ("application/octet-stream" for unknown ones).
std::string_view content_type_for(std::string_view path);

// The policy completed for one HTML response: each hash of `script_hashes` added to
// script-src, which is created when missing and given 'self' first when it lacks it.
std::string complete_policy(std::string_view policy, std::initializer_list<std::string_view> script_hashes);

// Decompresses a whole Brotli stream; false when it is damaged or cut short.
bool brotli_decompress(std::span<const unsigned char> compressed, std::string& out);

}  // namespace wendaro
