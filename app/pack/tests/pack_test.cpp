/*
 * Tests the page build. They check that join_styles rewrites font references and refuses other
 * URLs, and that pack_page over the real frontend folder gives hashed names matching each file's
 * content, rewritten references, script hashes, Brotli round trips and the same names on a second
 * run. They also check that a preload of a missing font is refused and that pack::write_file
 * handles a bare file name. Inputs are written into a TempDir; the page tests read the folder
 * named by WENDARO_FRONTEND_DIR.
 */
#include "app/pack/files.hpp"
#include "app/pack/pack.hpp"
#include "tests/support/temp_dir.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <regex>

namespace wendaro::pack {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Makes the file's folders first, so a path such as styles/10-b.css can be written into an empty
// temporary folder.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    test::write_file(p, content);
}

TEST(Styles, FontReferencesAreRewrittenAndOtherUrlsRefused) {
    TempDir dir;
    // Written before 00-a.css, so the expected output shows that joining follows file names and
    // not the order the files were made.
    write_file(dir / "styles/10-b.css", "b { background: url(data:image/png;base64,AAAA); }\n");
    // The url(ignored) inside a CSS comment must be neither refused nor rewritten, and the spaced,
    // quoted ../fonts/F.woff2 is matched by its file name alone.
    write_file(dir / "styles/00-a.css",
               "/* url(ignored) */\n@font-face { src: url( \"../fonts/F.woff2\" ) format(\"woff2\"); }\n");
    std::vector<std::pair<std::string, std::string>> fonts{{"F.woff2", "/assets/F-12345678.woff2"}};
    std::vector<std::string> used;
    auto css = join_styles(dir.path(), fonts, used);
    ASSERT_TRUE(css) << css.error().text;
    EXPECT_EQ(*css,
              "/* styles/00-a.css */\n/* url(ignored) */\n@font-face { src: url(\"/assets/F-12345678.woff2\") "
              "format(\"woff2\"); }\n/* styles/10-b.css */\nb { background: url(data:image/png;base64,AAAA); }\n");
    EXPECT_EQ(used, std::vector<std::string>{"F.woff2"});

    write_file(dir / "styles/20-c.css", "\n\na { background: url(https://example.invalid/x.png); }\n");
    auto refused = join_styles(dir.path(), fonts, used);
    ASSERT_FALSE(refused);
    EXPECT_NE(
        refused.error().text.find("styles/20-c.css:3: url(https://example.invalid/x.png) must name a file in fonts/"),
        std::string::npos)
        << refused.error().text;
}

// n goes in as the buffer's capacity and comes back as the bytes written; output longer than
// `size` fails to fit and yields "not brotli", so the comparison fails visibly.
std::string unbrotli(std::string_view packed, std::size_t size) {
    std::string out(size, '\0');
    std::size_t n = size;
    if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &n,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        return "not brotli";
    out.resize(n);
    return out;
}

TEST(Page, PacksSixteenFilesWithHashedNamesRewrittenReferencesAndScriptHashes) {
    TempDir dir;
    write_file(dir / "main.js", "document.title='x';\n");
    auto page = pack_page(WENDARO_FRONTEND_DIR, dir / "main.js");
    ASSERT_TRUE(page) << page.error().text;
    // Sixteen is index.html, theme-init.js, the main script, the style sheet and the 12 fonts
    // counted below.
    ASSERT_EQ(page->files.size(), 16u);
    EXPECT_EQ(page->files[0].path, "/index.html");
    EXPECT_EQ(page->files[1].path, "/theme-init.js");
    // The main script keeps its bytes unchanged, which also pins index 2 as the script and index 3
    // as the style sheet.
    EXPECT_EQ(page->files[2].bytes, "document.title='x';\n");
    const std::regex hashed(R"(/assets/[A-Za-z0-9-]+-[0-9a-f]{8}\.(js|css|woff2))");
    int fonts = 0;
    // From index 2 on, every file carries a hash; index.html and theme-init.js keep fixed names.
    for (std::size_t i = 2; i < page->files.size(); ++i) {
        const PackedFile& f = page->files[i];
        EXPECT_TRUE(std::regex_match(f.path, hashed)) << f.path;
        // The hash follows the last hyphen, since names such as geist-latin-wght-normal hold
        // hyphens of their own: "/assets/main-1a2b3c4d.js" gives "1a2b3c4d".
        std::string stem = f.path.substr(f.path.rfind('-') + 1, 8);
        EXPECT_EQ(stem, content_hash(f.bytes)) << f.path;
        if (f.font) {
            ++fonts;
            // The style sheet names every font by its served path, and the page preloads the
            // first screen's faces by it.
            EXPECT_NE(page->files[3].bytes.find("url(\"" + f.path + "\")"), std::string::npos) << f.path;
            if (f.path.starts_with("/assets/geist-latin-wght-normal-")) {
                EXPECT_NE(page->files[0].bytes.find("href=\"" + f.path + "\""), std::string::npos) << f.path;
            }
        }
        auto packed = brotli_compress(f.bytes, f.font);
        ASSERT_TRUE(packed);
        EXPECT_EQ(unbrotli(*packed, f.bytes.size()), f.bytes);
    }
    EXPECT_EQ(fonts, 12);
    const std::string& html = page->files[0].bytes;
    EXPECT_EQ(html.find("/fonts/"), std::string::npos) << "a preload left unrewritten";
    EXPECT_NE(html.find("src=\"" + page->files[2].path + "\""), std::string::npos);
    EXPECT_NE(html.find("href=\"" + page->files[3].path + "\""), std::string::npos);
    EXPECT_EQ(page->main_script_hash, script_hash(page->files[2].bytes));
    EXPECT_EQ(page->theme_init_hash, script_hash(page->files[1].bytes));
    // 43 Base64 characters and one '=' are the 44 characters that encode a 32-byte SHA-256 digest.
    EXPECT_TRUE(std::regex_match(page->main_script_hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
    // The same input gives the same table.
    auto again = pack_page(WENDARO_FRONTEND_DIR, dir / "main.js");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files[2].path, page->files[2].path);
}

TEST(Page, APreloadOfAFontThatIsNotThereIsRefused) {
    TempDir dir;
    const fs::path frontend = dir / "frontend";
    fs::create_directory(frontend);
    for (const char* part : {"index.html", "theme-init.js", "styles", "fonts"})
        fs::copy(fs::path(WENDARO_FRONTEND_DIR) / part, frontend / part, fs::copy_options::recursive);
    std::string html = test::read_file(frontend / "index.html");
    // 34 is the length of "/fonts/DepartureMono-Regular.woff2" (7 + 21 + 6), so the whole path is
    // replaced.
    html.replace(html.find("/fonts/DepartureMono-Regular.woff2"), 34, "/fonts/Departure.woff2");
    write_file(frontend / "index.html", html);
    write_file(dir / "main.js", "document.title='x';\n");
    auto page = pack_page(frontend, dir / "main.js");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text, "index.html: \"/fonts/Departure.woff2\" is not a file in fonts/");
}

TEST(Files, WritesToABareNameInTheWorkingFolder) {
    TempDir dir;
    const fs::path before = fs::current_path();
    // The working folder is restored before any assertion, because a failing ASSERT returns at
    // once and would leave the rest of the tests in the temporary folder.
    fs::current_path(dir.path());
    auto written = pack::write_file("table.cpp", "x");
    fs::current_path(before);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(test::read_file(dir / "table.cpp"), "x");
}

}  // namespace
}  // namespace wendaro::pack
