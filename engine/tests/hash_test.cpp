/*
 * Checks parse_checksum on named and bare digests against the expected spec or a rejection. It
 * then checks hash_file's hex digests for MD5, SHA-1 and SHA-256 on an empty file and on a 3 MiB
 * file, and the error text hash_file gives for a missing path and for a folder.
 */
#include "engine/hash.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendaro {
namespace {

TEST(ParseChecksum, AcceptsNamedAndBareDigests) {
    // Bare digests of 64, 40 and 32 hex digits. The upper-case one checks that the parsed result
    // comes back in lower case.
    const std::string d64 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    const std::string d40 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::string d32 = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string lower64 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        std::string text;
        std::optional<ChecksumSpec> want;
    };
    // A name ends at the first ':' or '='. Names are matched ignoring case and dashes, but a blank
    // inside a name makes it unknown. A digest without a name is assigned an algorithm by its
    // length. The named algorithm must agree with that length.
    const Case cases[] = {
        {"SHA-256: " + d64, ChecksumSpec{lower64, HashAlgo::sha256}},
        {"sha256=" + lower64, ChecksumSpec{lower64, HashAlgo::sha256}},
        {"  Sha256 :  " + d64 + " \n", ChecksumSpec{lower64, HashAlgo::sha256}},
        {d64, ChecksumSpec{lower64, HashAlgo::sha256}},
        {d40, ChecksumSpec{d40, HashAlgo::sha1}},
        {"SHA1:" + d40, ChecksumSpec{d40, HashAlgo::sha1}},
        {"md5=" + d32, ChecksumSpec{d32, HashAlgo::md5}},
        {"M-D-5:" + d32, ChecksumSpec{d32, HashAlgo::md5}},
        {d40 + "0", std::nullopt},         // 41 digits
        {"md5=" + d64, std::nullopt},      // the name does not fit the length
        {"sha 256:" + d64, std::nullopt},  // the blank stays in the name
        {"sha512:" + d64, std::nullopt},
        {":" + d64, std::nullopt},  // empty name
        {"=" + d32, std::nullopt},
        {d32.substr(0, 31) + "g", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"sha256:", std::nullopt},
        {"md5:" + d32.substr(0, 16) + "=" + d32.substr(0, 15), std::nullopt},  // the first separator wins
    };
    for (const auto& c : cases) EXPECT_EQ(parse_checksum(c.text), c.want) << c.text;
}

TEST(HashFile, GivesTheKnownDigests) {
    test::TempDir dir;
    test::write_file(dir / "empty", "");
    std::string content(3 * 1024 * 1024, '\0');
    // The byte pattern mixes each index with its 4096-byte block number, so no two blocks repeat
    // each other.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) % 256);
    test::write_file(dir / "three", content);
    struct Case {
        const char* file;
        HashAlgo algo;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", HashAlgo::md5, "d41d8cd98f00b204e9800998ecf8427e"},
        {"empty", HashAlgo::sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"empty", HashAlgo::sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"three", HashAlgo::md5, "9dcbd303ad2189debfa46bfc0927344d"},
        {"three", HashAlgo::sha1, "fc73a81aa4d505cc081de6422627870396a23a6d"},
        {"three", HashAlgo::sha256, "2001aa5f6408ab21db43fb59cb9bd39a904340d0cdd68664f88f94657efa7b24"},
    };
    for (const auto& c : cases) {
        auto r = hash_file(dir / c.file, c.algo);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, c.digest) << c.file << " " << to_string(c.algo);
        // Every digest's length must equal hex_length for its algorithm: 32, 40 and 64 characters
        // for MD5, SHA-1 and SHA-256.
        EXPECT_EQ(r->size(), hex_length(c.algo));
    }
}

TEST(HashFile, ReportsTheIoError) {
    test::TempDir dir;
    auto missing = hash_file(dir / "missing", HashAlgo::sha256);
    ASSERT_FALSE(missing);
    // The error text is the system's message followed by "(os error N)", the same form EngineError
    // uses.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    // Opening a folder may succeed. The test expects the "Is a directory" failure, which arises
    // when the folder is read.
    auto folder = hash_file(dir.path(), HashAlgo::md5);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace wendaro
