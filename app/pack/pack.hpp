// The page's build: turns app/frontend/ into the files the program serves.
//   /index.html, /theme-init.js, /assets/main-HASH.js (the page's modules as one script, which
//   esbuild bundles and minifies from src/main.js before this step), /assets/style-HASH.css
//   (styles/*.css joined in file-name order) and one
//   /assets/NAME-HASH.woff2 per font the style sheet uses. HASH is eight hexadecimal digits of
//   the SHA-256 of the file's bytes; references are rewritten to these names (index.html to the
//   script and style sheet, the style sheet to the fonts).
// Thread: none; pure functions over files read from disk.
#pragma once

#include "platform/base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::pack {

struct PackedFile {
    std::string path;   // as served: "/index.html", "/assets/main-1a2b3c4d.js"
    std::string bytes;  // as served (uncompressed)
    bool font = false;
};

struct PackedPage {
    std::vector<PackedFile> files;  // index.html, theme-init, main script, style sheet, fonts
    std::string main_script_hash;   // "'sha256-<base64>'"
    std::string theme_init_hash;
};

// Eight lower-case hexadecimal digits of the SHA-256 of bytes.
std::string content_hash(std::string_view bytes);

// The policy form of a script's SHA-256: "'sha256-" + Base64 of the digest + "'".
std::string script_hash(std::string_view bytes);

// "dir/name.ext" + hash -> "name-HASH.ext".
std::string hashed_name(std::string_view file_name, std::string_view hash);

// Joins styles/*.css in file-name order; every url() must name a file in fonts/ (given as the
// path the style sheet is served under: font file name -> "/assets/NAME-HASH.woff2") or be a
// data: URL. Fonts the sheet names are added to `used`.
Result<std::string> join_styles(const std::filesystem::path& frontend,
                                const std::vector<std::pair<std::string, std::string>>& fonts,
                                std::vector<std::string>& used);

// main_script: the file holding the bundled main script.
Result<PackedPage> pack_page(const std::filesystem::path& frontend, const std::filesystem::path& main_script);

// Brotli at quality 11 (font mode for fonts, text mode otherwise).
Result<std::string> brotli_compress(std::string_view bytes, bool font);

// The C++ source of frontend_table() for app/frontend_table.hpp.
Result<std::string> table_source(const PackedPage& page);

// Writes the served files under dist (same paths), removing stale ones there, plus
// dist/hashes.json with both script hashes.
Result<void> write_dist(const PackedPage& page, const std::filesystem::path& dist);

}  // namespace wendaro::pack
