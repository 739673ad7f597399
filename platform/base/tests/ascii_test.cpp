#include "platform/base/ascii.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

TEST(Ascii, OnlyAsciiLettersFoldAndOnlyAsciiWhiteSpaceIsTrimmed) {
    EXPECT_EQ(ascii_lower("Content-Type: ÄB"), "content-type: Äb");
    EXPECT_TRUE(ascii_iequals("ETag", "etag"));
    EXPECT_FALSE(ascii_iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä
    EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x20 apart but no letters
    EXPECT_FALSE(ascii_iequals("etag", "etags"));
    EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vx y\v\f\n\r\t "), "x y");
    EXPECT_EQ(trim_ascii_space("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space stays
    EXPECT_EQ(trim_ascii_space(" \t "), "");
}

}  // namespace
}  // namespace wendaro
