/*
 * Checks how Settings are read from and written back to JSON text. deserialize_settings must fill
 * any absent field with its default, skip unknown keys, and accept networks both as an object and
 * as a two-element array. It must reject bad input with a message that ends in the line and
 * column. settings_to_json writes compact JSON in a fixed field order and refuses a non-UTF-8
 * download_dir. Most tests are case tables, so a new input or message is one more row.
 */
#include "engine/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendaro {
namespace {

// Starts from a default Settings and applies the given callable, so each expected value lists only
// the fields that differ from the defaults.
Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

TEST(SettingsReader, AcceptsDefaultsUnknownKeysAndEveryNetworksForm) {
    struct Case {
        const char* text;
        Settings want;
    };
    // "{}" equals a default Settings. An unknown key is skipped whatever it nests, such as the
    // array holding null under "future".
    const Case cases[] = {
        {"{}", Settings{}},
        {" {\"future\": {\"x\": [1, null]}, \"speed_limit\": 7} ", with([](Settings& s) { s.speed_limit = 7; })},
        {R"({"max_concurrent": 0, "connections_per_network": 500})", with([](Settings& s) {
             s.max_concurrent = 0;
             s.connections_per_network = 500;
         })},
        {R"({"download_dir": "/tmp/d\u00e9", "network_limits": {"eth0": 5, "wlan0": 0, "eth0": 9}})",
         with([](Settings& s) {
             s.download_dir = "/tmp/d\xC3\xA9";
             // A repeated key inside network_limits keeps its last value (eth0 becomes 9). A
             // repeated top-level field is rejected in the table below.
             s.network_limits = {{"eth0", 9}, {"wlan0", 0}};
         })},
        {R"({"networks": {"mode": "auto"}})", Settings{}},
        {R"({"networks": {"mode": "system", "names": null}})",
         with([](Settings& s) { s.networks.mode = NetworkMode::system; })},
        {R"({"networks": {"names": ["eth1"], "other": 1, "mode": "only"}})", with([](Settings& s) {
             // Keys inside the networks object may come in any order, and an unknown one like
             // "other" is skipped.
             s.networks = {NetworkMode::only, {"eth1"}};
         })},
        {R"({"networks": {"mode": "only", "names": []}})",
         with([](Settings& s) { s.networks.mode = NetworkMode::only; })},
        {R"({"networks": ["only", ["eth0", "Wi-Fi"]]})", with([](Settings& s) {
             // The array form is [mode, names] by position.
             s.networks = {NetworkMode::only, {"eth0", "Wi-Fi"}};
         })},
        {R"({"networks": ["system", null]})", with([](Settings& s) { s.networks.mode = NetworkMode::system; })},
    };
    // Each text must parse and equal its expected value; the text is printed on failure to show
    // which row broke.
    for (const auto& c : cases) {
        auto r = deserialize_settings(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(SettingsReader, RejectsWithTheReason) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Number fields take only non-negative integers: -1, the float 2.0, 1e3 and the string "3" are
    // all refused. The mode name is case-sensitive, and a byte-order mark or a second value after
    // the object is an error. The messages are compared whole, so any change to a message's
    // wording or position breaks its row.
    const Case cases[] = {
        {R"({"speed_limit": null})", "invalid type: null, expected a non-negative integer at line 1 column 17"},
        {R"({"max_concurrent": -1})",
         "invalid value: an integer `-1`, expected a non-negative integer at line 1 column 20"},
        {R"({"max_concurrent": 2.0})",
         "invalid type: a float `2.0`, expected a non-negative integer at line 1 column 20"},
        {R"({"max_concurrent": 1e3})",
         "invalid type: a float `1e3`, expected a non-negative integer at line 1 column 20"},
        {R"({"max_concurrent": "3"})", "invalid type: a string, expected a non-negative integer at line 1 column 20"},
        {R"({"speed_limit": 1, "speed_limit": 2})", "duplicate field `speed_limit` at line 1 column 35"},
        {R"({"download_dir": null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"network_limits": {"eth0": -5}})",
         "invalid value: an integer `-5`, expected a non-negative integer at line 1 column 29"},
        {R"({"network_limits": null})",
         "invalid type: null, expected a map of network names to bytes per second at line 1 column 20"},
        {R"({"networks": null})", "invalid type: null, expected adjacently tagged enum Networks at line 1 column 14"},
        {R"({"networks": {"mode": "only"}})", "missing field `names` at line 1 column 14"},
        {R"({"networks": {"names": []}})", "missing field `mode` at line 1 column 14"},
        {R"({"networks": {"mode": "Auto"}})",
         "unknown variant `Auto`, expected one of `auto`, `system`, `only` at line 1 column 23"},
        {R"({"networks": {"mode": 1}})",
         "invalid type: an integer `1`, expected variant identifier at line 1 column 23"},
        {R"({"networks": {"mode": "auto", "names": []}})",
         "invalid type: a sequence, expected null (mode `auto` takes no names) at line 1 column 40"},
        {R"({"networks": {"mode": "only", "names": [1]}})",
         "invalid type: an integer `1`, expected a string at line 1 column 41"},
        {R"({"networks": {"mode": "only", "mode": "auto", "names": []}})",
         "duplicate field `mode` at line 1 column 39"},
        {R"({"networks": {"mode": "only", "names": [], "names": []}})", "duplicate field `names` at line 1 column 53"},
        {R"({"networks": ["only"]})", "invalid length 1, expected adjacently tagged enum Networks at line 1 column 14"},
        {R"({"networks": ["only", null]})", "invalid type: null, expected a sequence of strings at line 1 column 23"},
        {"[]", "invalid type: a sequence, expected struct Settings at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    // Every row must fail, and its error text must match exactly.
    for (const auto& c : cases) {
        auto r = deserialize_settings(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

TEST(NetworkMode, ReadsOnlyTheExactStrings) {
    // visit_network_mode accepts only the exact lowercase name, so "ONLY" fails with the same
    // message the settings reader gives.
    EXPECT_EQ(visit_network_mode("system").value(), NetworkMode::system);
    auto bad = visit_network_mode("ONLY");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "unknown variant `ONLY`, expected one of `auto`, `system`, `only`");
    // For auto, only a null names entry is accepted; an empty list is refused.
    EXPECT_EQ(deserialize_networks(R"(["auto", null])").value(), Networks{});
    EXPECT_FALSE(deserialize_networks(R"(["auto", []])"));
}

TEST(SettingsWriter, CompactInFieldOrder) {
    Settings s;
    // The defaults are written with no spaces and in declaration order. For auto, the networks
    // object holds only mode.
    EXPECT_EQ(settings_to_json(s).value(),
              R"({"download_dir":".","max_concurrent":3,"connections_per_network":32,"speed_limit":0,)"
              R"("network_limits":{},"networks":{"mode":"auto"}})");
    s.download_dir = "/home/a \"b\"\\c";
    s.max_concurrent = 16;
    s.speed_limit = 1048576;
    s.network_limits = {{"eth0", 100}, {"wlan0", 0}};
    s.networks = {NetworkMode::only, {}};
    // Quotes and backslashes in download_dir are escaped. Names are written for only, even when
    // the list is empty.
    EXPECT_EQ(
        settings_to_json(s).value(),
        R"({"download_dir":"/home/a \"b\"\\c","max_concurrent":16,"connections_per_network":32,)"
        R"("speed_limit":1048576,"network_limits":{"eth0":100,"wlan0":0},"networks":{"mode":"only","names":[]}})");
    // For system, names held in the struct are not written.
    s.networks = {NetworkMode::system, {"ignored"}};
    EXPECT_NE(settings_to_json(s).value().find(R"("networks":{"mode":"system"}})"), std::string::npos);
}

TEST(SettingsWriter, UnknownKeysDoNotComeBackAndPathsMustBeUtf8) {
    // Unknown keys are dropped on reading, so they never come back on writing. Reading the written
    // text gives back an equal Settings.
    auto r = deserialize_settings(R"({"extra": true, "networks": ["only", ["a"]]})");
    ASSERT_TRUE(r);
    const std::string text = settings_to_json(*r).value();
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(deserialize_settings(text).value(), *r);

    Settings bad;
    // The byte 0xFF cannot occur in UTF-8, so writing fails with a message instead of producing
    // the text.
    bad.download_dir = "/tmp/\xFF";
    auto w = settings_to_json(bad);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace wendaro
