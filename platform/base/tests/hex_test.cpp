#include "platform/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace wendaro {
namespace {

TEST(Hex, WritesTwoLowerCaseDigitsPerByteHighBitsFirst) {
    const std::array<unsigned char, 5> bytes{0x00, 0x0f, 0xf0, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000ff0a5ff");
    EXPECT_EQ(to_hex(std::as_bytes(std::span(bytes))), "000ff0a5ff");
    EXPECT_EQ(to_hex(std::string_view("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(to_hex(std::string_view()), "");
}

TEST(Hex, ReadsDigitsOfEitherCase) {
    struct Case {
        std::string_view text;
        std::size_t at;
        std::optional<std::uint8_t> byte;
    } cases[] = {
        {"a5", 0, 0xa5},         {"A5", 0, 0xa5},         {"x0Ff", 1, 0x0f},       {"ff", 1, std::nullopt},
        {"ff", 2, std::nullopt}, {"g0", 0, std::nullopt}, {"0g", 0, std::nullopt}, {"", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(next_hex_byte(c.text, c.at), c.byte) << c.text << " at " << c.at;
    for (char c : std::string_view("0123456789abcdefABCDEF")) EXPECT_TRUE(is_hex_digit(c)) << c;
    for (char c : std::string_view("gG/:@`\x80 ")) {
        EXPECT_FALSE(is_hex_digit(c)) << c;
        EXPECT_EQ(hex_digit_value(c), -1) << c;
    }
}

}  // namespace
}  // namespace wendaro
