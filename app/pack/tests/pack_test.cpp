#include "app/pack/bundle.hpp"
#include "app/pack/files.hpp"
#include "app/pack/pack.hpp"
#include "tests/support/temp_dir.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

namespace wendaro::pack {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    test::write_file(p, content);
}

// Runs a script under node and gives what it printed.
std::string run_node(const fs::path& script) {
    std::string command = "node " + script.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "cannot start node";
    std::string out;
    std::array<char, 512> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

TEST(Bundle, ModulesKeepTheirOwnScopesAndImportsBindToTheExportersValues) {
    TempDir dir;
    write_file(dir / "util/a.js",
               "const label = 'a';\n"
               "export const name = `from ${label}`;\n"
               "export function twice(x) { return x * 2; }\n");
    write_file(dir / "b.js",
               "import {\n  name as aName,\n  twice } from './util/a.js';\n"
               "const label = 'b';\n"
               "export class Box { get v() { return twice(21); } }\n"
               "export async function later() { return aName + ' via ' + label; }\n");
    write_file(dir / "main.js",
               "import { Box, later } from './b.js';\n"
               "import { name } from './util/a.js';\n"
               "const label = 'main';\n"
               "later().then((t) => console.log(label, name, new Box().v, t));\n");
    auto bundle = bundle_modules(dir.path(), dir / "main.js");
    ASSERT_TRUE(bundle) << bundle.error().text;
    // Dependency order: a before b before main, each module once.
    auto a = bundle->find("// util/a.js"), b = bundle->find("// b.js"), m = bundle->find("// main.js");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, m);
    EXPECT_EQ(bundle->find("// util/a.js", a + 1), std::string::npos);
    write_file(dir / "out.mjs", *bundle);
    EXPECT_EQ(run_node(dir / "out.mjs"), "main from a 42 from a via b\n");
}

TEST(Bundle, LexesWhatLooksLikeModuleSyntaxInsideStringsCommentsTemplatesAndRegexes) {
    TempDir dir;
    write_file(dir / "x.js",
               "// import { nothing } from './missing.js';\n"
               "/* export default 1; */\n"
               "const q = \"export let y = 'import(x)'\";\n"
               "const re = /['\"`]import\\/[^/]*/g;\n"
               "const ratio = 10 / 2 / 5;\n"
               "const t = `a${`b${ { k: 'c' }.k }`}d ${ratio}`;\n"
               "export const out = [q.length, re.test(\"'import/x\"), t, { import: 1 }.import].join(' ');\n");
    write_file(dir / "main.js", "import { out } from './x.js';\nconsole.log(out);\n");
    auto bundle = bundle_modules(dir.path(), dir / "main.js");
    ASSERT_TRUE(bundle) << bundle.error().text;
    write_file(dir / "out.mjs", *bundle);
    EXPECT_EQ(run_node(dir / "out.mjs"), "26 true abcd 1 1\n");
}

TEST(Bundle, RefusesWhatItDoesNotUnderstandWithFileAndLine) {
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {"export default function f() {}\n", "main.js:1: default exports are not supported"},
        {"const a = 1;\nexport let b = 2;\n", "main.js:2: `export let` is not supported"},
        {"export { a };\n", "main.js:1: re-exports and export lists are not supported"},
        {"export * from './x.js';\n", "main.js:1: re-exports and export lists are not supported"},
        {"\n\nconst m = import('./x.js');\n", "main.js:3: dynamic import() is not supported"},
        {"console.log(import.meta.url);\n", "main.js:1: import.meta is not supported"},
        {"const v = await fetch('x');\n", "main.js:1: top-level await is not supported"},
        {"import x from './x.js';\n", "main.js:1: only `import { name, other as alias } from './file.js';`"},
        {"import * as x from './x.js';\n", "main.js:1: only `import { name"},
        {"import { a } from 'lib';\n", "main.js:1: only relative imports"},
        {"import { a } from './x';\n", "main.js:1: an import must name its file with '.js'"},
        {"import { a } from './nowhere.js';\n", "main.js:1: cannot find './nowhere.js'"},
        {"\nimport { missing } from './x.js';\n", "main.js:2: './x.js' does not export 'missing'"},
        {"import { a } from './x.js';\nimport { b as a } from './x.js';\n", "main.js:2: 'a' is imported twice"},
        {"function f() { export const z = 1; }\n", "main.js:1: export is only understood at the top level"},
        {"const s = 'open;\n", "main.js:1: unterminated string"},
        {"const c = 1;\n/* never closed\n", "main.js:2: unterminated comment"},
        {"import { c } from './cycle.js';\n", "import cycle: main.js -> cycle.js -> main.js"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "x.js", "export const a = 1;\nexport const b = 2;\n");
        write_file(dir / "cycle.js", "import { m } from './main.js';\nexport const c = 1;\n");
        write_file(dir / "main.js", c.source);
        auto bundle = bundle_modules(dir.path(), dir / "main.js");
        ASSERT_FALSE(bundle) << c.source;
        EXPECT_NE(bundle.error().text.find(c.error), std::string::npos)
            << c.source << "\n got: " << bundle.error().text;
    }
}

TEST(Styles, FontReferencesAreRewrittenAndOtherUrlsRefused) {
    TempDir dir;
    write_file(dir / "styles/10-b.css", "b { background: url(data:image/png;base64,AAAA); }\n");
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
    auto page = pack_page(WENDARO_FRONTEND_DIR);
    ASSERT_TRUE(page) << page.error().text;
    ASSERT_EQ(page->files.size(), 16u);
    EXPECT_EQ(page->files[0].path, "/index.html");
    EXPECT_EQ(page->files[1].path, "/theme-init.js");
    const std::regex hashed(R"(/assets/[A-Za-z0-9-]+-[0-9a-f]{8}\.(js|css|woff2))");
    int fonts = 0;
    for (std::size_t i = 2; i < page->files.size(); ++i) {
        const PackedFile& f = page->files[i];
        EXPECT_TRUE(std::regex_match(f.path, hashed)) << f.path;
        std::string stem = f.path.substr(f.path.rfind('-') + 1, 8);
        EXPECT_EQ(stem, content_hash(f.bytes)) << f.path;
        if (f.font) {
            ++fonts;
            // The style sheet names every font by its served path.
            EXPECT_NE(page->files[3].bytes.find("url(\"" + f.path + "\")"), std::string::npos) << f.path;
        }
        auto packed = brotli_compress(f.bytes, f.font);
        ASSERT_TRUE(packed);
        EXPECT_EQ(unbrotli(*packed, f.bytes.size()), f.bytes);
    }
    EXPECT_EQ(fonts, 12);
    const std::string& html = page->files[0].bytes;
    EXPECT_NE(html.find("src=\"" + page->files[2].path + "\""), std::string::npos);
    EXPECT_NE(html.find("href=\"" + page->files[3].path + "\""), std::string::npos);
    EXPECT_EQ(page->main_script_hash, script_hash(page->files[2].bytes));
    EXPECT_EQ(page->theme_init_hash, script_hash(page->files[1].bytes));
    EXPECT_TRUE(std::regex_match(page->main_script_hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
    // The same input gives the same table.
    auto again = pack_page(WENDARO_FRONTEND_DIR);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files[2].path, page->files[2].path);
}

TEST(Files, WritesToABareNameInTheWorkingFolder) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto written = pack::write_file("table.cpp", "x");
    fs::current_path(before);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(test::read_file(dir / "table.cpp"), "x");
}

}  // namespace
}  // namespace wendaro::pack
