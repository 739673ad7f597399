/*
 * Tests base64 and the Sealer, which turns text into sealed bytes under a key file. Base64 must
 * round-trip the listed vectors and refuse every non-canonical input. The Sealer must round-trip
 * exactly and give different output on each seal. It must reject any damaged input or another
 * key's output, create its key only when sealing, and refuse key files that others can read, that
 * are links or that have the wrong length.
 */
#include "platform/base/base64.hpp"
#include "platform/os/seal.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), plain) << text;
    }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
    // Covers missing or extra padding, leftover bits that are not zero, data after the padding,
    // blanks, a newline, a character outside the alphabet and padding in front.
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zg="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Seal, RoundTripsExactlyAndNeverRepeatsANonce) {
    test::TempDir dir;
    Sealer sealer(dir / "seal-key");
    std::string binary(70000, '\0');
    // Fills the bytes in a repeating pattern of values; at 70000 bytes, this is the longest case.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131);
    for (const std::string& plain : {std::string(), std::string("[[\"Cookie\",\"a=b\"]]"), binary}) {
        auto sealed = sealer.seal(plain);
        ASSERT_TRUE(sealed);
        // Sealed output is 29 bytes longer than its input for each case, the empty input included.
        EXPECT_EQ(sealed->size(), plain.size() + 29);
        EXPECT_EQ(sealer.unseal(*sealed), plain);
        if (!plain.empty()) {
            // The plain text must not appear anywhere in the sealed bytes.
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
    }
    // Sealing the same text twice gives different bytes.
    EXPECT_NE(sealer.seal("same").value(), sealer.seal("same").value());
}

TEST(Seal, AnyChangedByteOrAnotherKeyFailsToUnseal) {
    test::TempDir dir;
    Sealer sealer(dir / "seal-key");
    const auto sealed = sealer.seal("authorization: Bearer x").value();
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string damaged = sealed;
        // Flips one bit at each position in turn, first to last, and every damaged copy must fail
        // to unseal.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(sealer.unseal(damaged)) << "byte " << i;
    }
    EXPECT_FALSE(sealer.unseal(sealed.substr(0, sealed.size() - 1)));
    EXPECT_FALSE(sealer.unseal(""));

    test::TempDir other;
    Sealer stranger(other / "seal-key");
    // The stranger seals first so that its own key exists; even so, it cannot unseal the first
    // sealer's output.
    ASSERT_TRUE(stranger.seal("x"));
    EXPECT_FALSE(stranger.unseal(sealed));
}

TEST(Seal, KeyIsMadeOnFirstSealOnlyPrivateAndKeptAcrossSealers) {
    test::TempDir dir;
    const fs::path key_file = dir / "seal-key";
    {
        Sealer sealer(key_file);
        // Unsealing with no key file fails and must not create one.
        EXPECT_FALSE(sealer.unseal(std::string(40, 'x')));
        EXPECT_FALSE(fs::exists(key_file)) << "unsealing must not make a key";
    }
    std::string sealed = Sealer(key_file).seal("kept").value();
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The key file is made owner-only, 0600, and holds 32 bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(Sealer(key_file).unseal(sealed), "kept");
    // Nothing but the key file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Seal, RacingFirstSealsAgreeOnOneKey) {
    test::TempDir dir;
    const fs::path key_file = dir / "seal-key";
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back([&, i] {
            // Eight threads race, each with its own Sealer, to make the key. Every output must
            // then unseal under the single key the file ends up holding.
            auto made = Sealer(key_file).seal("text " + std::to_string(i));
            sealed[i] = made ? *made : "";
        });
    for (auto& t : threads) t.join();
    Sealer reader(key_file);
    for (std::size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(reader.unseal(sealed[i]), "text " + std::to_string(i));
}

TEST(Seal, RefusesAKeyFileOthersCanReadOrThatIsALink) {
    test::TempDir dir;
    const fs::path key_file = dir / "seal-key";
    // The second argument lets load_seal_key create the key file when it is missing.
    ASSERT_TRUE(load_seal_key(key_file, true));
    ::chmod(key_file.c_str(), 0644);
    // Once group and others can read the file, the key is refused both for loading and for
    // sealing.
    EXPECT_FALSE(load_seal_key(key_file, false));
    EXPECT_FALSE(Sealer(key_file).seal("x"));

    ::chmod(key_file.c_str(), 0600);
    const fs::path link = dir / "linked-key";
    fs::create_symlink(key_file, link);
    EXPECT_FALSE(load_seal_key(link, false));

    test::write_file(dir / "short-key", std::string(31, 'k'));
    ::chmod((dir / "short-key").c_str(), 0600);
    // A key one byte short of 32 is refused even with the right mode.
    EXPECT_FALSE(load_seal_key(dir / "short-key", false));
}

}  // namespace
}  // namespace wendaro
