#include "app/pack/pack.hpp"

#include "app/pack/files.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/version.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>

namespace wendaro::pack {
namespace {

namespace fs = std::filesystem;

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::vector<fs::path>> files_with_extension(const fs::path& dir, std::string_view ext) {
    std::error_code ec;
    std::vector<fs::path> out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
    }
    if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

Error css_error(std::string_view file, int line, std::string_view message) {
    return Error{std::string(file) + ":" + std::to_string(line) + ": " + std::string(message)};
}

// Rewrites the url() references of one style sheet.
Result<std::string> rewrite_urls(std::string_view css, std::string_view name,
                                 const std::vector<std::pair<std::string, std::string>>& fonts,
                                 std::vector<std::string>& used) {
    std::string out;
    int line = 1;
    std::size_t i = 0;
    while (i < css.size()) {
        char c = css[i];
        if (c == '\n') ++line;
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) return css_error(name, line, "unterminated comment");
            line += static_cast<int>(std::count(css.begin() + i, css.begin() + end, '\n'));
            out.append(css.substr(i, end + 2 - i));
            i = end + 2;
            continue;
        }
        if (c == '@' && css.substr(i, 7) == "@import")
            return css_error(name, line, "@import is not supported: add a file to styles/");
        bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(css[i - 1])) || css[i - 1] == '-');
        if (word_start && css.substr(i, 4) == "url(") {
            std::size_t j = i + 4;
            while (j < css.size() && (css[j] == ' ' || css[j] == '\t')) ++j;
            char quote = (j < css.size() && (css[j] == '"' || css[j] == '\'')) ? css[j] : '\0';
            if (quote) ++j;
            std::size_t start = j;
            while (j < css.size() && css[j] != (quote ? quote : ')') && css[j] != '\n') ++j;
            if (j >= css.size() || css[j] == '\n') return css_error(name, line, "unterminated url()");
            std::string target(css.substr(start, j - start));
            if (quote) ++j;
            while (j < css.size() && (css[j] == ' ' || css[j] == '\t')) ++j;
            if (j >= css.size() || css[j] != ')') return css_error(name, line, "unterminated url()");
            if (target.starts_with("data:")) {
                out.append(css.substr(i, j + 1 - i));
            } else {
                constexpr std::string_view prefix = "../fonts/";
                auto font = std::find_if(fonts.begin(), fonts.end(), [&](const auto& f) {
                    return target.starts_with(prefix) && target.substr(prefix.size()) == f.first;
                });
                if (font == fonts.end())
                    return css_error(
                        name, line,
                        "url(" + target + ") must name a file in fonts/ (as ../fonts/NAME) or be a data: URL");
                out += "url(\"" + font->second + "\")";
                if (std::find(used.begin(), used.end(), font->first) == used.end()) used.push_back(font->first);
            }
            i = j + 1;
            continue;
        }
        out += c;
        ++i;
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

constexpr std::string_view version_marker = "@WENDARO_VERSION@";

// Replaces the one occurrence of `from` in html by `to`.
Result<void> replace_once(std::string& html, std::string_view from, std::string_view to) {
    auto at = html.find(from);
    if (at == std::string::npos) return Error{"index.html: no reference to " + std::string(from)};
    if (html.find(from, at + 1) != std::string::npos)
        return Error{"index.html: " + std::string(from) + " is named twice"};
    html.replace(at, from.size(), to);
    return {};
}

// The page holds no inline script: the served policy lets only the two script files run.
Result<void> check_no_inline_script(std::string_view html) {
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string_view::npos) {
        auto close = html.find('>', at);
        if (close == std::string_view::npos) return Error{"index.html: unterminated <script> tag"};
        std::string_view tag = html.substr(at, close - at);
        if (tag.find(" src=") == std::string_view::npos)
            return Error{"index.html:" + std::to_string(1 + std::count(html.begin(), html.begin() + at, '\n')) +
                         ": inline scripts are refused by the page's policy; use a file"};
        at = close;
    }
    return {};
}

}  // namespace

std::string content_hash(std::string_view bytes) { return to_hex(std::string_view(sha256(bytes)).substr(0, 4)); }

std::string script_hash(std::string_view bytes) { return "'sha256-" + base64_encode(sha256(bytes)) + "'"; }

std::string hashed_name(std::string_view file_name, std::string_view hash) {
    fs::path p(file_name);
    return p.stem().string() + "-" + std::string(hash) + p.extension().string();
}

Result<std::string> join_styles(const fs::path& frontend, const std::vector<std::pair<std::string, std::string>>& fonts,
                                std::vector<std::string>& used) {
    WENDARO_TRY(auto sheets, files_with_extension(frontend / "styles", ".css"));
    if (sheets.empty()) return Error{"styles/ holds no .css file"};
    std::string out;
    for (const fs::path& sheet : sheets) {
        std::string name = "styles/" + sheet.filename().string();
        WENDARO_TRY(std::string css, read_text_file(sheet));
        WENDARO_TRY(std::string rewritten, rewrite_urls(css, name, fonts, used));
        out += "/* " + name + " */\n" + rewritten;
        if (!out.ends_with("\n")) out += "\n";
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<PackedPage> pack_page(const fs::path& frontend, const fs::path& main_script) {
    PackedPage page;

    WENDARO_TRY(auto font_files, files_with_extension(frontend / "fonts", ".woff2"));
    std::vector<std::pair<std::string, std::string>> font_urls;
    std::vector<PackedFile> fonts;
    for (const fs::path& f : font_files) {
        WENDARO_TRY(std::string bytes, read_text_file(f));
        std::string name = f.filename().string();
        std::string served = "/assets/" + hashed_name(name, content_hash(bytes));
        font_urls.emplace_back(name, served);
        fonts.push_back({served, std::move(bytes), true});
    }

    std::vector<std::string> used;
    WENDARO_TRY(std::string style, join_styles(frontend, font_urls, used));
    for (const auto& [name, served] : font_urls) {
        if (std::find(used.begin(), used.end(), name) == used.end())
            return Error{"fonts/" + name + " is not used by any style sheet"};
    }
    std::string style_path = "/assets/style-" + content_hash(style) + ".css";

    WENDARO_TRY(std::string script, read_text_file(main_script));
    std::string script_path = "/assets/main-" + content_hash(script) + ".js";

    WENDARO_TRY(std::string theme_init, read_text_file(frontend / "theme-init.js"));

    WENDARO_TRY(std::string html, read_text_file(frontend / "index.html"));
    WENDARO_TRYV(check_no_inline_script(html));
    if (html.find("\"/theme-init.js\"") == std::string::npos)
        return Error{"index.html: no reference to \"/theme-init.js\""};
    WENDARO_TRYV(replace_once(html, "\"/assets/main.js\"", "\"" + script_path + "\""));
    WENDARO_TRYV(replace_once(html, "\"/assets/style.css\"", "\"" + style_path + "\""));
    // Fonts the page preloads, named as in the style sheets' folder.
    for (const auto& [name, served] : font_urls) {
        const std::string reference = "\"/fonts/" + name + "\"";
        if (html.find(reference) != std::string::npos)
            WENDARO_TRYV(replace_once(html, reference, "\"" + served + "\""));
    }
    if (auto at = html.find("\"/fonts/"); at != std::string::npos)
        return Error{"index.html: " + html.substr(at, html.find('"', at + 1) + 1 - at) + " is not a file in fonts/"};
    // The program's version, for the status bar: written once, in the build.
    for (auto at = html.find(version_marker); at != std::string::npos; at = html.find(version_marker, at))
        html.replace(at, version_marker.size(), app_version);

    page.main_script_hash = script_hash(script);
    page.theme_init_hash = script_hash(theme_init);
    page.files.push_back({"/index.html", std::move(html)});
    page.files.push_back({"/theme-init.js", std::move(theme_init)});
    page.files.push_back({script_path, std::move(script)});
    page.files.push_back({style_path, std::move(style)});
    for (PackedFile& f : fonts) page.files.push_back(std::move(f));
    return page;
}

Result<std::string> brotli_compress(std::string_view bytes, bool font) {
    std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 16), '\0');
    std::size_t size = out.size();
    bool ok = BrotliEncoderCompress(
        BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, font ? BROTLI_MODE_FONT : BROTLI_MODE_TEXT, bytes.size(),
        reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    if (!ok) return Error{"Brotli compression failed"};
    out.resize(size);
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> table_source(const PackedPage& page) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out =
        "// Generated by wendaro-pack from app/frontend/: do not edit.\n"
        "#include \"app/frontend_table.hpp\"\n\n"
        "namespace wendaro {\nnamespace {\n\n";
    for (std::size_t i = 0; i < page.files.size(); ++i) {
        WENDARO_TRY(std::string packed, brotli_compress(page.files[i].bytes, page.files[i].font));
        out += "// " + page.files[i].path + ": " + std::to_string(page.files[i].bytes.size()) + " bytes, " +
               std::to_string(packed.size()) + " compressed\n";
        out += "const unsigned char file" + std::to_string(i) + "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b) {
            if (b % 24 == 0) out += "\n";
            auto v = static_cast<unsigned char>(packed[b]);
            out += "0x";
            out += digits[v >> 4];
            out += digits[v & 15];
            out += ',';
        }
        out += "\n};\n\n";
    }
    out += "const EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < page.files.size(); ++i)
        out += "    {\"" + page.files[i].path + "\", {file" + std::to_string(i) + ", sizeof file" + std::to_string(i) +
               "}},\n";
    out += "};\n\n";
    out += "const EmbeddedTable table{files, \"" + page.main_script_hash + "\", \"" + page.theme_init_hash + "\"};\n\n";
    out += "}  // namespace\n\nconst EmbeddedTable& frontend_table() { return table; }\n\n}  // namespace wendaro\n";
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<void> write_dist(const PackedPage& page, const fs::path& dist) {
    std::set<fs::path> wanted;
    for (const PackedFile& f : page.files) {
        fs::path target = dist / f.path.substr(1);
        wanted.insert(target.lexically_normal());
        WENDARO_TRYV(write_file(target, f.bytes));
    }
    std::error_code ec;
    for (fs::directory_iterator it(dist / "assets", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && !wanted.contains(it->path().lexically_normal())) fs::remove(it->path(), ec);
    }
    std::string hashes = "{\"main_script_hash\":\"" + page.main_script_hash + "\",\"theme_init_hash\":\"" +
                         page.theme_init_hash + "\",\"files\":[";
    for (std::size_t i = 0; i < page.files.size(); ++i) hashes += (i ? ",\"" : "\"") + page.files[i].path + "\"";
    hashes += "]}\n";
    return write_file(dist / "hashes.json", hashes);
}

}  // namespace wendaro::pack
