// The pairing token file, token comparison and the trimming rules.
#include "bridge/token.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace wendaro::test {
namespace {

// Checks load_or_create_token against files planted in temporary folders. A usable token is
// returned trimmed and its file left alone. An unusable, linked or non-regular file is replaced by
// a fresh 48-digit lowercase hex token in a 0600 file, and missing folders are made 0700. mode_of
// and is_made_token are shared by these checks; token_matches and trim_white_space are tested on
// their own.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file-type bits, keeping the permission, setuid, setgid and sticky bits for
    // exact comparison.
    return st.st_mode & 07777;
}

bool is_made_token(const std::string& t) {
    // The shape of a made token: exactly 48 characters, all lowercase hex digits.
    return t.size() == 48 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A file whose trimmed text is 32 to 100 hex characters of either case is used as it stands; its
// bytes and its 0640 mode are not changed.
TEST(PairingToken, UsableFileIsKeptAsItStands) {
    const std::string upper40 = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct Case {
        std::string content;
        std::string token;
    };
    const std::vector<Case> cases = {
        {upper40 + "\n", upper40},
        {upper40 + "\r\n", upper40},
        {" \t" + upper40 + "\xE3\x80\x80", upper40},  // U+3000 is white space
        {std::string(32, 'a'), std::string(32, 'a')},
        {std::string(100, 'F'), std::string(100, 'F')},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "bridge-token", c.content);
        ::chmod((dir / "bridge-token").c_str(), 0640);
        auto t = load_or_create_token(dir.path());
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_EQ(*t, c.token);
        EXPECT_EQ(read_file(dir / "bridge-token"), c.content) << "a kept token leaves the file untouched";
        EXPECT_EQ(mode_of(dir / "bridge-token"), 0640u);
        EXPECT_EQ(load_or_create_token(dir.path()).value(), c.token) << "the same token on the next start";
    }
}

// Each of these contents leads to a new token written with no line end, and the mode becomes 0600
// although the old file was 0644.
TEST(PairingToken, UnusableFileIsReplacedByANewPrivateToken) {
    const std::vector<std::string> contents = {
        std::string(31, 'a'),
        "\xEF\xBB\xBF" + std::string(48, 'a'),  // a byte-order mark is no white space
        std::string(20, 'a') + " " + std::string(20, 'a'),
        std::string(47, 'a') + "g",
        "0x" + std::string(40, 'a'),
        std::string(40, 'a') + "\xFF",  // not UTF-8
        "",
        std::string(48, 'a') + std::string(MAX_TOKEN_FILE_BYTES, ' '),  // longer than any token file
    };
    for (const auto& content : contents) {
        TempDir dir;
        write_file(dir / "bridge-token", content);
        ::chmod((dir / "bridge-token").c_str(), 0644);
        auto t = load_or_create_token(dir.path());
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_TRUE(is_made_token(*t)) << *t;
        EXPECT_EQ(read_file(dir / "bridge-token"), *t) << "written without a line end";
        EXPECT_EQ(mode_of(dir / "bridge-token"), 0600u);
    }
}

// A symlink is replaced even when its target holds a usable token, and a FIFO is replaced without
// waiting for a writer. symlink_status is used afterwards so that a remaining link would not pass
// as a regular file.
TEST(PairingToken, ALinkOrAFileThatIsNotRegularIsReplacedWithoutWaiting) {
    struct Case {
        const char* what;
        void (*plant)(const std::filesystem::path& dir);
    };
    const Case cases[] = {
        {"a link to a usable token",
         [](const std::filesystem::path& d) {
             write_file(d / "elsewhere", std::string(48, 'c'));
             std::filesystem::create_symlink("elsewhere", d / "bridge-token");
         }},
        {"a FIFO", [](const std::filesystem::path& d) { ASSERT_EQ(::mkfifo((d / "bridge-token").c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.plant(dir.path());
        auto t = load_or_create_token(dir.path());
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_TRUE(is_made_token(*t)) << *t;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "bridge-token")));
        EXPECT_EQ(read_file(dir / "bridge-token"), *t);
    }
}

TEST(PairingToken, MissingFileAndFoldersAreMadePrivate) {
    TempDir dir;
    const auto state = dir / "a" / "b";
    auto first = load_or_create_token(state);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(is_made_token(*first));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "bridge-token"), 0600u);
    // A second load reads back the token just written rather than making another.
    EXPECT_EQ(load_or_create_token(state).value(), *first);

    TempDir other;
    // A separate folder gets a different token.
    EXPECT_NE(load_or_create_token(other.path()).value(), *first) << "tokens are drawn, not fixed";
}

// A state path that runs through a regular file fails with ENOTDIR, and the error text carries the
// errno number as "(os error 20)".
TEST(PairingToken, UnwritableStateFolderIsAnError) {
    TempDir dir;
    write_file(dir / "plain-file", "x");
    auto t = load_or_create_token(dir / "plain-file");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, ENOTDIR);
    EXPECT_NE(t.error().text.find("(os error 20)"), std::string::npos) << t.error().text;
}

// Unicode white space is trimmed from both ends before an exact, case-sensitive comparison. Empty
// or off-by-one values never match, and a zero-width space is kept, so it breaks the match.
TEST(PairingToken, BearerTextIsComparedTrimmedAndCaseExact) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(token_matches(token, token));
    EXPECT_TRUE(token_matches(token, "  " + token + "\t\n"));
    EXPECT_TRUE(token_matches(token, "\xC2\xA0" + token + "\xE2\x80\xA8"));  // U+00A0, U+2028
    EXPECT_FALSE(token_matches(token, "0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(token_matches(token, token + "0"));
    EXPECT_FALSE(token_matches(token, token.substr(1)));
    EXPECT_FALSE(token_matches(token, ""));
    EXPECT_FALSE(token_matches(token, "\xE2\x80\x8B" + token));  // U+200B is not white space
}

// Only white space at the ends is removed and inner spaces stay. Invalid or truncated UTF-8 bytes
// stop the trim and are kept as they are.
TEST(PairingToken, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_white_space(" \x0B\x0C a b \xE2\x80\x8A\xC2\x85"), "a b");
    EXPECT_EQ(trim_white_space("\xE1\x9A\x80x\xE2\x81\x9F"), "x");  // U+1680, U+205F
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
    EXPECT_EQ(trim_white_space(" \xE2\x80"), "\xE2\x80");
}

}  // namespace
}  // namespace wendaro::test
