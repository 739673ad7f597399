#pragma once
// The page's files compiled into the program: written at build time by wendaro-pack from
// app/frontend/ (generated/frontend_table.cpp). Immutable; safe to read from any thread.
#include <span>
#include <string_view>

namespace wendaro {

struct EmbeddedFile {
    std::string_view path;                  // "/index.html", "/theme-init.js", "/assets/main-1a2b3c4d.js", ...
    std::span<const unsigned char> brotli;  // the file's bytes, Brotli-compressed at build time
};

struct EmbeddedTable {
    std::span<const EmbeddedFile> files;  // 16 entries
    std::string_view main_script_hash;    // "'sha256-<base64>'" of the main script as served
    std::string_view theme_init_hash;     // "'sha256-<base64>'" of theme-init as served
};

const EmbeddedTable& frontend_table();

}  // namespace wendaro
