// The compiled-in page as the program serves it, through `wendaro-dev page-files`: every
// entry with its content type, and the page's policy completed with the SHA-256 of the two
// scripts exactly as `openssl dgst -sha256 -binary | base64` gives them for the served bytes.
#include "platform/base/json.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// True when s finishes with suffix; for "/a.js" and ".js" the size 5 is at least 3 and substr(2)
// gives ".js". An empty suffix always matches.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(PageFiles, EveryEntryAsServedWithItsTypeAndThePagesPolicy) {
    test::TempDir out;
    // The output directory is put in single quotes so the shell takes it as one argument even if
    // it contains spaces.
    const std::string command = std::string(WENDARO_DEV_BINARY) + " page-files '" + out.path().string() + "'";
    // std::system gives 0 only when the shell ran the tool and it exited with status 0.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto headers = json::parse(test::read_file(out / "headers.json"));
    ASSERT_TRUE(headers) << headers.error().text;
    ASSERT_EQ(headers->kind, json::Kind::object);
    // Twelve of these sixteen entries are fonts, counted below.
    EXPECT_EQ(headers->members.size(), 16u);

    std::optional<fs::path> main_script, theme_init;
    std::size_t fonts = 0;
    // Each key is the served path and each value is an object of that entry's header fields.
    for (const auto& [path, h] : headers->members) {
        ASSERT_TRUE(path.starts_with("/")) << path;
        // The leading slash is dropped because joining an absolute path with / would replace
        // out.path() instead of going under it.
        const fs::path file = out.path() / path.substr(1);
        EXPECT_TRUE(fs::is_regular_file(file)) << path;
        EXPECT_GT(fs::file_size(file), 0u) << path;
        EXPECT_EQ(h.find("status")->unsigned_integer, 200u) << path;
        // Any suffix not listed keeps octet-stream; the first suffix that matches decides the
        // type.
        std::string type = "application/octet-stream";
        if (ends_with(path, ".html")) type = "text/html; charset=utf-8";
        else if (ends_with(path, ".js")) type = "text/javascript; charset=utf-8";
        else if (ends_with(path, ".css")) type = "text/css; charset=utf-8";
        else if (ends_with(path, ".woff2")) type = "font/woff2";
        EXPECT_EQ(h.find("content_type")->text, type) << path;
        // Only the page carries a policy, so every other entry must have an empty csp.
        if (path != "/index.html") {
            EXPECT_EQ(h.find("csp")->text, "") << path;
        }
        // Scripts are matched by prefix and suffix; if two match, the last one seen is kept.
        if (path.starts_with("/assets/main-") && ends_with(path, ".js")) main_script = file;
        if (path.starts_with("/theme-init") && ends_with(path, ".js")) theme_init = file;
        if (ends_with(path, ".woff2")) ++fonts;
    }
    EXPECT_EQ(fonts, 12u);
    ASSERT_TRUE(main_script && theme_init);
    const json::Value* page = headers->find("/index.html");
    ASSERT_TRUE(page);
    // The expected policy ends with the main script's hash, then the theme-init hash, each
    // computed from the bytes written to disk.
    EXPECT_EQ(page->find("csp")->text,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
              "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                  test::openssl_policy_hash(*main_script) + " " + test::openssl_policy_hash(*theme_init));
}

}  // namespace
}  // namespace wendaro
