// Serving of the page's files: a small table built here (Brotli applied as the build does),
// checked the same way as the generated one.
#include "app/context.hpp"

#include "tests/support/digest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <memory>
#include <string>
#include <vector>

namespace wendaro {
namespace {

// What `openssl dgst -sha256 -binary | base64` prints for `bytes`, in the policy's form.
std::string openssl_hash(const std::string& bytes) {
    // The bytes go through a temporary file because the helper hashes a path.
    test::TempDir dir;
    test::write_file(dir / "in", bytes);
    return test::openssl_policy_hash(dir / "in");
}

std::vector<unsigned char> compress(const std::string& bytes) {
    // The buffer gets Brotli's worst-case size plus 16 spare bytes. size goes in as the capacity,
    // comes back as the bytes written, and is then used to trim the buffer.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Builds five page files, compresses each one, and pairs every path with its compressed bytes to
// make an EmbeddedTable. The table also carries the hashes of the main script and the theme
// script. The tests rely on the entry order: index 0 is the page, 1 the theme script, 2 the main
// script.
struct StandInTable {
    StandInTable() {
        // 70,000 bytes computed from their index give a large binary entry that is not one
        // repeated byte.
        std::string font(70'000, '\0');
        for (std::size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>((i * 7919) >> 3);
        plain = {
            {"/index.html",
             "<!doctype html><html><head><script src=\"/theme-init.js\"></script>"
             "<script type=\"module\" src=\"/assets/main-1a2b3c4d.js\"></script></head><body></body></html>"},
            {"/theme-init.js",
             "document.documentElement.dataset.theme = localStorage.getItem('wendaro.theme') || 'dark';\n"},
            {"/assets/main-1a2b3c4d.js", "export const ready = true;\n"},
            {"/assets/index-0a0b0c0d.css", "body { background: #0b0b0d; }\n"},
            {"/assets/geist-latin-wght-normal-9f8e7d6c.woff2", font},
        };
        // compressed is filled completely before files is built from it, one entry per plain file
        // in the same order.
        for (const auto& [path, bytes] : plain) compressed.push_back(compress(bytes));
        for (std::size_t i = 0; i < plain.size(); ++i) files.push_back({plain[i].first, compressed[i]});
        main_hash = openssl_hash(plain[2].second);
        theme_hash = openssl_hash(plain[1].second);
        table = EmbeddedTable{files, main_hash, theme_hash};
    }
    std::vector<std::pair<std::string, std::string>> plain;
    std::vector<std::vector<unsigned char>> compressed;
    std::vector<EmbeddedFile> files;
    std::string main_hash, theme_hash;
    EmbeddedTable table;
};

TEST(Serve, EveryEntryWithItsContentType) {
    StandInTable t;
    const AppContext context = build_context(t.table);
    const std::pair<std::string_view, std::string_view> types[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/theme-init.js", "text/javascript; charset=utf-8"},
        {"/assets/main-1a2b3c4d.js", "text/javascript; charset=utf-8"},
        {"/assets/index-0a0b0c0d.css", "text/css; charset=utf-8"},
        {"/assets/geist-latin-wght-normal-9f8e7d6c.woff2", "font/woff2"},
    };
    // Each entry comes back decompressed with status 200 and the type its extension implies, and
    // only the page (index 0) carries a policy.
    for (std::size_t i = 0; i < t.plain.size(); ++i) {
        const ServedFile served = serve(context, t.plain[i].first);
        EXPECT_EQ(served.status, 200u) << t.plain[i].first;
        EXPECT_EQ(served.content_type, types[i].second) << t.plain[i].first;
        EXPECT_EQ(served.body, t.plain[i].second) << t.plain[i].first;
        EXPECT_EQ(served.csp.empty(), i != 0) << t.plain[i].first;
    }
    // The path without its slash is the same file; an empty one is the page.
    EXPECT_EQ(serve(context, "assets/main-1a2b3c4d.js").body, t.plain[2].second);
    EXPECT_EQ(serve(context, "").body, t.plain[0].second);
    EXPECT_EQ(serve(context, "/").body, t.plain[0].second);
}

TEST(Serve, TheHtmlPolicyIsCompletedWithBothScriptHashes) {
    StandInTable t;
    const AppContext context = build_context(t.table);
    EXPECT_EQ(context.csp.size(), 130u);
    // The page's policy keeps the base directives and ends script-src with the main script's hash,
    // then the theme script's, each computed from the body that is served.
    const ServedFile page = serve(context, "/index.html");
    EXPECT_EQ(page.csp,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
              "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                  openssl_hash(serve(context, "/assets/main-1a2b3c4d.js").body) + " " +
                  openssl_hash(serve(context, "/theme-init.js").body));
}

TEST(Serve, AMissingPathIsNotFound) {
    StandInTable t;
    const AppContext context = build_context(t.table);
    // Matching is exact and case-sensitive: a bare folder, a trailing slash and a doubled slash
    // are all not found, and a 404 carries no policy.
    for (std::string_view path : {"/nothing.js", "/assets/", "/INDEX.HTML", "/index.html/", "//index.html"}) {
        const ServedFile served = serve(context, path);
        EXPECT_EQ(served.status, 404u) << path;
        EXPECT_TRUE(served.csp.empty());
    }
}

// 'self' is inserted first in script-src when it is missing, the hashes are appended at the end,
// and other directives are kept. The third case shows a doubled space after ';' collapsed to one.
TEST(CompletePolicy, AddsSelfWhereMissingAndKeepsOtherDirectives) {
    EXPECT_EQ(complete_policy("default-src 'self'; script-src https://cdn", {"'sha256-A'"}),
              "default-src 'self'; script-src 'self' https://cdn 'sha256-A'");
    EXPECT_EQ(complete_policy("script-src 'self' 'sha256-A'", {"'sha256-B'"}),
              "script-src 'self' 'sha256-A' 'sha256-B'");
    EXPECT_EQ(complete_policy("default-src 'self';  img-src data:", {}), "default-src 'self'; img-src data:");
}

TEST(BuildContext, TheWindowAndTheIdentity) {
    StandInTable t;
    const AppContext c = build_context(t.table);
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Wendaro");
    EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1180, 760));
    EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(860, 560));
    EXPECT_EQ(c.window.background.red, 11);
    EXPECT_EQ(c.window.background.blue, 13);
    // The context keeps the address of the table it was built from rather than a copy.
    EXPECT_EQ(c.table, &t.table);
}

}  // namespace
}  // namespace wendaro
