// The offer reader on its own: kinds, repeats, nesting and escapes.
#include "bridge/offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendaro {
namespace {

TEST(OfferReader, RefusesWhatIsNotAnOffer) {
    const std::vector<std::string> refused = {
        "null",
        "1",
        "\"http://a/\"",
        "true",
        "{\"url\":1}",
        "[null]",
        "[]x",
        "[\"http://a/\",null,null,null,null,null]",
        "{\"cookie\":[]}",
        "{\"a\":1,\"a\":2}",
        std::string(200, '[') + std::string(200, ']'),
        "{\"url\":\"http://a/\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",  // 129 levels
        "{\"url\":\"\\ud800\"}",
        "{\"url\":\"a\xFF\"}",
    };
    for (const auto& body : refused) EXPECT_FALSE(read_offer(body)) << body;
    // 128 levels are read.
    auto deep_ok = read_offer("{\"url\":\"http://a/\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}");
    // The outer object plus 127 brackets makes exactly 128 levels, one fewer than the refused
    // 129-level body above.
    EXPECT_TRUE(deep_ok);
    auto a = read_offer("[]");
    ASSERT_TRUE(a);
    // An empty array is an offer with every field unset, and equal to a default Offer.
    EXPECT_EQ(*a, Offer{});
    auto b = read_offer(R"({"user_agent":"UA\tx","url":"http://a/\u00e9","referrer":"r"})");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (Offer{"http://a/\xC3\xA9", std::nullopt, "r", std::nullopt, "UA\tx"}));
}

}  // namespace
}  // namespace wendaro
