/*
 * Tests the JSON state file: write_saved turns a Saved value (settings, next_id and a list of
 * Record items) into text, and read_saved parses it back. Both return a result whose error()
 * carries a text message. A golden value with every member set must write byte for byte as the
 * golden text and read back equal. Other tests pin the defaults, the lenient reading of absent,
 * null and unknown members, and the exact message and line/column for each rejected input. Further
 * checks cover refusing non-UTF-8 paths, random damage to the golden text, and the five status
 * strings.
 */
#include "engine/record.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wendaro {
namespace {

// A record of only the members every record has.
Record record(std::uint64_t id, const std::string& url, const char* dir, Status status, std::uint64_t added_at) {
    // Leaves every other member at its default. The test at AcceptsWhatItMay relies on these
    // defaults matching what read_saved gives for absent or null optional members.
    Record r;
    r.id = id;
    r.urls = {url};
    r.dir = dir;
    r.status = status;
    r.added_at = added_at;
    return r;
}

// Item 1 sets every Record member, and item 2 only the required ones. Together the golden text
// shows both written values and the defaults: null, [], 0 and "".
Saved golden_saved() {
    Saved s;
    s.settings.download_dir = "/home/ana/Downloads";
    s.settings.max_concurrent = 4;
    s.settings.connections_per_network = 16;
    s.settings.speed_limit = 2000000;
    s.settings.network_limits = {{"eth0", 500000}};
    // Mode only carries a name list, and the golden text writes it under "names". The default auto
    // mode writes no names.
    s.settings.networks = {NetworkMode::only, {"eth0", "wlan0"}};
    s.next_id = 3;

    Record full;
    full.id = 1;
    full.urls = {"https://example.test/a.iso", "https://mirror.test/a.iso"};
    full.dir = "/home/ana/Downloads";
    full.file_name = "a.iso";
    // The tab in "tab\there" must appear in the golden text as the JSON escape \t.
    full.headers = {{"Referer", "https://example.test/"}, {"X-Note", "tab\there"}};
    full.sealed_headers = "c2VhbGVk";
    full.checksum = "sha256:abc";
    full.status = Status::completed;
    full.error = "server answered 503";
    full.path = "/home/ana/Downloads/a.iso";
    // 5000000000 is larger than 32 bits, so sizes must be written and read as 64-bit integers.
    full.size = 5000000000;
    full.done = 5000000000;
    full.added_at = 1700000000;
    full.finished_at = 1700000100;
    full.shown_name = "a.iso";

    s.items = {full, record(2, "http://example.test/b", "/tmp", Status::queued, 1700000200)};
    return s;
}

// Two-space indentation, members in a fixed order, unset optional members written as null, and no
// trailing newline.
constexpr const char* golden_text = R"({
  "settings": {
    "download_dir": "/home/ana/Downloads",
    "max_concurrent": 4,
    "connections_per_network": 16,
    "speed_limit": 2000000,
    "network_limits": {
      "eth0": 500000
    },
    "networks": {
      "mode": "only",
      "names": [
        "eth0",
        "wlan0"
      ]
    }
  },
  "next_id": 3,
  "items": [
    {
      "id": 1,
      "urls": [
        "https://example.test/a.iso",
        "https://mirror.test/a.iso"
      ],
      "dir": "/home/ana/Downloads",
      "file_name": "a.iso",
      "headers": [
        [
          "Referer",
          "https://example.test/"
        ],
        [
          "X-Note",
          "tab\there"
        ]
      ],
      "sealed_headers": "c2VhbGVk",
      "checksum": "sha256:abc",
      "status": "completed",
      "error": "server answered 503",
      "path": "/home/ana/Downloads/a.iso",
      "size": 5000000000,
      "done": 5000000000,
      "added_at": 1700000000,
      "finished_at": 1700000100,
      "shown_name": "a.iso"
    },
    {
      "id": 2,
      "urls": [
        "http://example.test/b"
      ],
      "dir": "/tmp",
      "file_name": null,
      "headers": [],
      "sealed_headers": null,
      "checksum": null,
      "status": "queued",
      "error": null,
      "path": null,
      "size": null,
      "done": 0,
      "added_at": 1700000200,
      "finished_at": null,
      "shown_name": ""
    }
  ]
})";

// Both halves are needed: the written text must match exactly, and parsing it must give back an
// equal Saved.
TEST(StateFile, WritesTheGoldenTextAndReadsItBack) {
    const Saved saved = golden_saved();
    auto text = write_saved(saved);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, golden_text);
    auto back = read_saved(*text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, saved);
}

TEST(StateFile, EmptyStateAndEmptyListsAreWrittenInFull) {
    // The defaults: download_dir ".", max_concurrent 3, connections_per_network 32 and speed_limit
    // 0. Empty collections are still written as {} and [].
    EXPECT_EQ(write_saved(Saved{}).value(),
              "{\n  \"settings\": {\n    \"download_dir\": \".\",\n    \"max_concurrent\": 3,\n"
              "    \"connections_per_network\": 32,\n    \"speed_limit\": 0,\n    \"network_limits\": {},\n"
              "    \"networks\": {\n      \"mode\": \"auto\"\n    }\n  },\n  \"next_id\": 0,\n  \"items\": []\n}");
}

// The record is left open, without its closing brace, so saved_with_record can append members
// before closing it.
const char* const minimal_record =
    R"({"id": 7, "urls": ["http://h/x"], "dir": "/d", "status": "paused", "added_at": 5)";

// Wraps the record as {"items": [ ... }]}. The prefix is 11 characters and the record 80, so an
// appended member's key starts at column 94.
std::string saved_with_record(const std::string& extra) {
    return std::string(R"({"items": [)") + minimal_record + extra + "}]}";
}

// Surrounding whitespace is accepted, and {} alone reads as the default Saved.
TEST(StateFile, AcceptsWhatItMayAndTakesDefaults) {
    auto empty = read_saved(std::string_view(" \n{}\n "));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Saved{});

    // The unknown member "future" and its nested values must be skipped and not written back out.
    // Null size and path must read the same as absent ones.
    auto minimal = read_saved(saved_with_record(R"(, "future": [1, {"a": null}], "size": null, "path": null)"));
    ASSERT_TRUE(minimal) << minimal.error().text;
    ASSERT_EQ(minimal->items.size(), 1u);
    EXPECT_EQ(minimal->items[0], record(7, "http://h/x", "/d", Status::paused, 5));
    EXPECT_EQ(write_saved(*minimal).value().find("future"), std::string::npos);

    // Members come in a different order than written, which must not matter. A failed status keeps
    // its error text.
    auto status_order = read_saved(std::string_view(
        R"({"items": [{"status": "failed", "added_at": 1, "dir": "/", "urls": [], "id": 9, "error": "cancelled"}]})"));
    ASSERT_TRUE(status_order) << status_order.error().text;
    EXPECT_EQ(status_order->items[0].status, Status::failed);
    EXPECT_EQ(status_order->items[0].error, "cancelled");
}

TEST(StateFile, RejectsTheWholeFileWithTheReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns point at the first character of the offending value. In {"next_id": 1, "next_id": 2}
    // the second value 2 is at column 27. A missing field is reported at the record's opening
    // brace, column 12.
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
        {"{}\nx", "trailing characters at line 2 column 1"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"[]", "invalid type: a sequence, expected struct Saved at line 1 column 1"},
        {R"({"settings": null})", "invalid type: null, expected struct Settings at line 1 column 14"},
        {R"({"next_id": null})", "invalid type: null, expected a non-negative integer at line 1 column 13"},
        {R"({"items": null})", "invalid type: null, expected a sequence of struct Record at line 1 column 11"},
        {R"({"next_id": 1, "next_id": 2})", "duplicate field `next_id` at line 1 column 27"},
        {R"({"items": [], "items": []})", "duplicate field `items` at line 1 column 24"},
        {R"({"items": [1]})", "invalid type: an integer `1`, expected struct Record at line 1 column 12"},
        {saved_with_record(R"(, "done": null)"),
         "invalid type: null, expected a non-negative integer at line 1 column 102"},
        {saved_with_record(R"(, "shown_name": null)"), "invalid type: null, expected a string at line 1 column 108"},
        {saved_with_record(R"(, "headers": null)"),
         "invalid type: null, expected a sequence of [name, value] pairs at line 1 column 105"},
        {saved_with_record(R"(, "headers": [["a"]])"),
         "invalid length 1, expected a pair of two strings at line 1 column 106"},
        {saved_with_record(R"(, "headers": [["a", "b", "c"]])"),
         "invalid length 3, expected a pair of two strings at line 1 column 106"},
        {saved_with_record(R"(, "headers": [["a", 1]])"),
         "invalid type: an integer `1`, expected a string at line 1 column 112"},
        {saved_with_record(R"(, "size": -1)"),
         "invalid value: an integer `-1`, expected a non-negative integer at line 1 column 102"},
        {saved_with_record(R"(, "size": 10.5)"),
         "invalid type: a float `10.5`, expected a non-negative integer at line 1 column 102"},
        {saved_with_record(R"(, "id": 8)"), "duplicate field `id` at line 1 column 100"},
        {R"({"items": [{"id": 1, "urls": [], "dir": "/", "status": "Queued", "added_at": 1}]})",
         "unknown variant `Queued`, expected one of `queued`, `running`, `paused`, `completed`, `failed` "
         "at line 1 column 56"},
        {R"({"items": [{"id": 1, "urls": [], "dir": "/", "status": "stopped", "added_at": 1}]})",
         "unknown variant `stopped`, expected one of `queued`, `running`, `paused`, `completed`, `failed` "
         "at line 1 column 56"},
        {R"({"items": [{"urls": [], "dir": "/", "status": "queued", "added_at": 1}]})",
         "missing field `id` at line 1 column 12"},
        {R"({"items": [{"id": 1, "dir": "/", "status": "queued", "added_at": 1}]})",
         "missing field `urls` at line 1 column 12"},
        {R"({"items": [{"id": 1, "urls": [], "status": "queued", "added_at": 1}]})",
         "missing field `dir` at line 1 column 12"},
        {R"({"items": [{"id": 1, "urls": [], "dir": "/", "added_at": 1}]})",
         "missing field `status` at line 1 column 12"},
        {R"({"items": [{"id": 1, "urls": [], "dir": "/", "status": "queued"}]})",
         "missing field `added_at` at line 1 column 12"},
        {R"({"settings": {"networks": {"mode": "only"}}})", "missing field `names` at line 1 column 27"},
    };
    // Every case must fail, and its message must match in full.
    for (const auto& c : cases) {
        auto r = read_saved(std::string_view(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

// \xC3 alone starts a two-byte UTF-8 sequence with nothing after it, and \xFF never occurs in
// UTF-8, so both strings must be refused on write.
TEST(StateFile, RefusesToWritePathsThatAreNotUtf8) {
    Saved s = golden_saved();
    s.items[1].path = "/tmp/\xC3";
    auto r = write_saved(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "path contains invalid UTF-8 characters");
    s = golden_saved();
    s.items[0].dir = "\xFF";
    EXPECT_FALSE(write_saved(s));
}

// Damaged copies of the golden file: each is refused, or else reads as a state that writes
// and reads back unchanged.
TEST(StateFile, DamagedFilesAreRefusedOrRoundTrip) {
    // A fixed seed makes the damaged texts the same on every run.
    std::mt19937 rng(11);
    const std::string golden = golden_text;
    // JSON punctuation, digits, letters, a control byte and a byte that is never valid UTF-8.
    const std::string alphabet = "{}[]\",:0123456789-.en \\a\x01\xFF";
    int accepted = 0;
    for (int k = 0; k < 3000; ++k) {
        std::string text = golden;
        // One to three edits per copy. Each edit overwrites one byte, erases one to eight bytes,
        // or inserts one byte.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: text.erase(at, 1 + rng() % 8); break;
                default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            }
        }
        auto r = read_saved(std::string_view(text));
        if (!r) {
            // Every rejection must still carry its position.
            EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << r.error().text;
            continue;
        }
        ++accepted;
        // An accepted text must write without error and read back to the same value.
        auto again = write_saved(*r);
        ASSERT_TRUE(again) << text;
        auto back = read_saved(*again);
        ASSERT_TRUE(back) << *again;
        EXPECT_EQ(*back, *r);
    }
    // Ensures some damaged copies were accepted, so the round-trip branch was actually exercised.
    EXPECT_GT(accepted, 0);
}

// to_string and read_status must be exact inverses for all five values, and matching is
// case-sensitive.
TEST(Status, ReadsTheFiveExactStrings) {
    for (Status s : {Status::queued, Status::running, Status::paused, Status::completed, Status::failed})
        EXPECT_EQ(read_status(to_string(s)).value(), s);
    EXPECT_FALSE(read_status("Paused"));
}

}  // namespace
}  // namespace wendaro
