#include "platform/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <cstring>

namespace wendaro::json {
namespace {

TEST(JsonParse, KeepsKindsNumberTextRepeatsAndPositions) {
    auto r = parse(
        " {\"a\": 18446744073709551615, \"b\": -3, \"c\": 2.0, \"d\": 1e3,\n \"a\": [true, null, "
        "\"x\\u00e9\\ud83d\\ude00\"], \"e\": -0} ");
    ASSERT_TRUE(r) << r.error().text;
    const Value& v = *r;
    ASSERT_EQ(v.kind, Kind::object);
    ASSERT_EQ(v.members.size(), 6u);
    EXPECT_EQ(v.members[0].second.kind, Kind::unsigned_integer);
    EXPECT_EQ(v.members[0].second.unsigned_integer, 18446744073709551615ull);
    EXPECT_EQ(v.members[1].second.kind, Kind::negative_integer);
    EXPECT_EQ(v.members[1].second.negative_integer, -3);
    EXPECT_EQ(v.members[2].second.kind, Kind::floating);
    EXPECT_EQ(v.members[2].second.text, "2.0");
    EXPECT_EQ(v.members[3].second.kind, Kind::floating);
    EXPECT_EQ(v.members[3].second.floating, 1000.0);
    EXPECT_EQ(v.members[3].second.text, "1e3");
    // find() gives the first of a repeated key; the repeat is kept.
    EXPECT_EQ(v.find("a")->kind, Kind::unsigned_integer);
    EXPECT_EQ(v.members[4].first, "a");
    const Value& list = v.members[4].second;
    ASSERT_EQ(list.elements.size(), 3u);
    EXPECT_TRUE(list.elements[0].boolean);
    EXPECT_TRUE(list.elements[1].is_null());
    EXPECT_EQ(list.elements[2].text, "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(list.line, 2u);
    EXPECT_EQ(list.column, 7u);
    EXPECT_EQ(position(list), " at line 2 column 7");
    EXPECT_EQ(v.members[5].second.kind, Kind::floating);
    EXPECT_TRUE(std::signbit(v.members[5].second.floating));
    EXPECT_EQ(v.find("zz"), nullptr);
    EXPECT_EQ(describe(v), "a map");
    EXPECT_EQ(describe(list), "a sequence");
}

TEST(JsonParse, IntegersBeyondSixtyFourBitsAreFloats) {
    auto big = parse("18446744073709551616");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind, Kind::floating);
    auto small = parse("-9223372036854775809");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->kind, Kind::floating);
    auto tiny = parse("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->floating, 0.0);
}

TEST(JsonParse, RejectsWithPlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"nulL", "expected value at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 2"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\n  \"a\":\n  [1,\n   x]}", "expected value at line 4 column 4"},
        {"[", "EOF while parsing a value at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

TEST(JsonParse, LoneSurrogatesCanBeMarkedOnTheValueTheyAreIn) {
    const ParseOptions marking{.mark_lone_surrogates = true};
    auto v = parse(R"(["a\ud800b", "\ud83d\ude00", {"k\udc00": "\ud800\u0041"}, ["\udfff"]])", marking);
    ASSERT_TRUE(v) << v.error().text;
    const auto& e = v->elements;
    EXPECT_EQ(e[0].text, "a\uFFFDb");
    EXPECT_EQ(e[0].fault, "lone leading surrogate in hex escape at line 1 column 4");
    EXPECT_EQ(e[1].text, "\U0001F600");
    EXPECT_EQ(e[1].fault, "");
    EXPECT_EQ(e[2].members[0].first, "k\uFFFD");
    EXPECT_EQ(e[2].fault, "lone trailing surrogate in hex escape at line 1 column 33");
    EXPECT_EQ(e[2].members[0].second.text, "\uFFFDA");
    EXPECT_EQ(e[2].members[0].second.fault, "lone leading surrogate in hex escape at line 1 column 43");
    EXPECT_EQ(*first_fault(*v), e[0].fault);
    EXPECT_EQ(*first_fault(e[3]), "lone trailing surrogate in hex escape at line 1 column 61");
    EXPECT_EQ(first_fault(e[1]), nullptr);
    // Other faults still fail the whole text.
    EXPECT_FALSE(parse(R"("\ud800\u12g4")", marking));
    EXPECT_FALSE(parse("\"\xC3\x28\"", marking));
}

TEST(JsonParse, LimitsNesting) {
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse(ok));
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    auto r = parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "recursion limit exceeded at line 1 column 129");
    EXPECT_FALSE(parse("[[[]]]", ParseOptions{2}));
    // Far deeper than the limit must fail cleanly, not exhaust the stack.
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(JsonWrite, FloatsInShortestFormWithTheHouseLayout) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e21, "1e21"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonWrite, FloatsReadBackAsTheSameDouble) {
    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string out;
        append_double(out, d);
        auto r = parse(out);
        ASSERT_TRUE(r) << out;
        EXPECT_EQ(r->floating, d) << out;
    }
}

TEST(JsonWrite, StringsEscapeOnlyWhatMustBe) {
    std::string out;
    append_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9"));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\"");
    std::string nul;
    append_string(nul, std::string_view("\0", 1));
    EXPECT_EQ(nul, "\"\\u0000\"");
    // Bytes that are not UTF-8 never make the output unreadable.
    std::string bad;
    append_string(bad, "a\xFF\"b");
    EXPECT_EQ(bad, "\"a\xEF\xBF\xBD\\\"b\"");
    EXPECT_TRUE(parse(bad));
}

TEST(JsonWrite, CompactAndIndentedLayouts) {
    const auto fill = [](Writer& w) {
        w.begin_object();
        w.key("a").unsigned_integer(1);
        w.key("b").begin_array().string("x").integer(-2).null().boolean(false).end_array();
        w.key("c").begin_object().end_object();
        w.key("d").begin_array().end_array();
        w.key("e").begin_array().begin_array().string("n").string("v").end_array().end_array();
        w.key("f").floating(0.5);
        w.end_object();
    };
    Writer compact;
    fill(compact);
    EXPECT_EQ(compact.text(), R"({"a":1,"b":["x",-2,null,false],"c":{},"d":[],"e":[["n","v"]],"f":0.5})");
    Writer indented(Writer::Style::indented);
    fill(indented);
    EXPECT_EQ(indented.text(),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    \"x\",\n"
              "    -2,\n"
              "    null,\n"
              "    false\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": [],\n"
              "  \"e\": [\n"
              "    [\n"
              "      \"n\",\n"
              "      \"v\"\n"
              "    ]\n"
              "  ],\n"
              "  \"f\": 0.5\n"
              "}");
    // A parsed value writes back as it was, repeats included.
    auto v = parse(compact.text());
    ASSERT_TRUE(v);
    Writer again;
    again.value(*v);
    EXPECT_EQ(again.text(), compact.text());
}

TEST(JsonUtf8, ValidatesSequences) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain /path"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));        // cut short
}

}  // namespace
}  // namespace wendaro::json
