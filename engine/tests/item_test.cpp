/*
 * Checks, byte for byte, the JSON text that write_item_view appends for an ItemView. It covers the
 * fixed key order, null for each absent optional field and for a missing snapshot, and how
 * snapshot numbers and nested routes are written. It also checks that invalid UTF-8 in a directory
 * or path fails the whole view without touching the output buffer. queued_view builds the common
 * starting item and written serializes it into a fresh string, so each test changes only the
 * fields it is about. The last test pins the strings to_string gives for a few enumeration values.
 */
#include "engine/item.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace wendaro {
namespace {

ItemView queued_view() {
    ItemView v;
    v.id = 4;
    v.urls = {"https://example.test/file.zip"};
    v.dir = "/home/ana/Downloads";
    v.status = Status::queued;
    v.added_at = 1700000000;
    v.rev = 9;
    return v;
}

// Records a non-fatal failure carrying the writer's error text when serialization fails, but still
// returns the buffer, so the caller's comparison also fails where it can be seen.
std::string written(const ItemView& v) {
    std::string out;
    auto r = write_item_view(out, v);
    EXPECT_TRUE(r) << r.error().text;
    return out;
}

// The file name stays an empty string rather than null, done is written as 0, and rev closes the
// object right after snapshot.
TEST(ItemView, QueuedHasNullSnapshotAndSize) {
    EXPECT_EQ(written(queued_view()),
              R"({"id":4,"urls":["https://example.test/file.zip"],"dir":"/home/ana/Downloads","file_name":"",)"
              R"("status":"queued","error":null,"path":null,"size":null,"done":0,"added_at":1700000000,)"
              R"("finished_at":null,"snapshot":null,"rev":9})");
}

TEST(ItemView, RunningCarriesTheWholeSnapshot) {
    ItemView v = queued_view();
    v.urls.push_back("https://mirror.test/file.zip");
    v.file_name = "file.zip";
    v.status = Status::running;
    v.size = 1048576;
    v.done = 524288;
    Snapshot s;
    s.phase = Phase::downloading;
    s.file_name = "file.zip";
    s.size = 1048576;
    s.done = 524288;
    s.rate = 1250000.5;
    s.eta_secs = 0.25;
    s.connections = 6;
    // The second label holds quote marks, which the expected text shows escaped; a route without
    // an error writes null, and a rate of 0.0 keeps its decimal point.
    s.routes = {
        RouteStat{"eth0", "Wired", 400000, 1000000.0, 4, 8, Health::active, std::nullopt},
        RouteStat{"wlan0", "Wi-Fi \"home\"", 124288, 0.0, 2, 2, Health::retrying, "network: connect timed out"},
    };
    // The map entries come out as a plain array of numbers in the same order.
    s.map = {255, 128, 0};
    s.verdict = Verdict::server_per_connection;
    s.shared_uplink = true;
    s.resumable = true;
    s.sources = 2;
    s.steals = 3;
    s.flush_ms = 12;
    s.notes = {"mirror skipped: server answered 404"};
    v.snapshot = s;
    EXPECT_EQ(written(v),
              R"({"id":4,"urls":["https://example.test/file.zip","https://mirror.test/file.zip"],)"
              R"("dir":"/home/ana/Downloads","file_name":"file.zip","status":"running","error":null,"path":null,)"
              R"("size":1048576,"done":524288,"added_at":1700000000,"finished_at":null,)"
              R"("snapshot":{"phase":"downloading","file_name":"file.zip","size":1048576,"done":524288,)"
              R"("rate":1250000.5,"eta_secs":0.25,"connections":6,"routes":[)"
              R"({"id":"eth0","label":"Wired","bytes":400000,"rate":1000000.0,"connections":4,"target":8,)"
              R"("health":"active","error":null},)"
              R"({"id":"wlan0","label":"Wi-Fi \"home\"","bytes":124288,"rate":0.0,"connections":2,"target":2,)"
              R"("health":"retrying","error":"network: connect timed out"}],)"
              R"("map":[255,128,0],"verdict":"server_per_connection","shared_uplink":true,"resumable":true,)"
              R"("sources":2,"steals":3,"flush_ms":12,"notes":["mirror skipped: server answered 404"]},"rev":9})");
}

TEST(ItemView, FloatsAndEmptyPartsOfASnapshot) {
    struct Case {
        double rate;
        std::optional<double> eta;
        const char* figures;
    };
    // Each case sets only rate and eta_secs on an otherwise default snapshot. NaN and infinity are
    // written as null just like an absent eta, and whole values keep a trailing .0. Very large and
    // very small values switch to exponent form, and 59.999999999999993 comes out as the shorter
    // 59.99999999999999.
    const Case cases[] = {
        {0.0, std::nullopt, R"("rate":0.0,"eta_secs":null)"},
        {std::nan(""), std::numeric_limits<double>::infinity(), R"("rate":null,"eta_secs":null)"},
        {1e21, 1.5e-7, R"("rate":1e21,"eta_secs":1.5e-7)"},
        {3.0, 59.999999999999993, R"("rate":3.0,"eta_secs":59.99999999999999)"},
    };
    for (const auto& c : cases) {
        ItemView v = queued_view();
        v.status = Status::running;
        Snapshot s;
        s.rate = c.rate;
        s.eta_secs = c.eta;
        v.snapshot = s;
        // The expected tail also pins the default snapshot: phase probing, verdict network, null
        // size, and empty routes, map and notes.
        const std::string want = std::string(R"("snapshot":{"phase":"probing","file_name":"","size":null,"done":0,)") +
                                 c.figures +
                                 R"(,"connections":0,"routes":[],"map":[],"verdict":"network","shared_uplink":false,)"
                                 R"("resumable":false,"sources":0,"steals":0,"flush_ms":0,"notes":[]},"rev":9})";
        const std::string text = written(v);
        // Guards the substr below, which would throw if the text were shorter than the tail; only
        // the tail is compared because the head matches the queued test.
        ASSERT_GE(text.size(), want.size());
        EXPECT_EQ(text.substr(text.size() - want.size()), want);
    }
}

// A completed view writes its path with a null error; the failed view below resets the path and
// sets an error, and both keys sit right after status in that order.
TEST(ItemView, FinishedAndFailedViews) {
    ItemView v = queued_view();
    v.status = Status::completed;
    v.path = "/home/ana/Downloads/file.zip";
    v.finished_at = 1700000300;
    v.error = std::nullopt;
    EXPECT_NE(written(v).find(R"("status":"completed","error":null,"path":"/home/ana/Downloads/file.zip")"),
              std::string::npos);
    v.status = Status::failed;
    v.path.reset();
    v.error = "checksum mismatch: expected ab, got cd";
    EXPECT_NE(written(v).find(R"("status":"failed","error":"checksum mismatch: expected ab, got cd","path":null)"),
              std::string::npos);
}

TEST(ItemView, PathsThatAreNotUtf8FailTheWholeView) {
    for (int which = 0; which < 2; ++which) {
        ItemView v = queued_view();
        // One case breaks only dir and the other only path; both must give the same error.
        if (which == 0) v.dir = "/tmp/\xFF";
        else v.path = "/tmp/\xE2\x82";
        std::string out = "[";
        auto r = write_item_view(out, v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "path contains invalid UTF-8 characters");
        // The buffer started non-empty, so this shows that a failed write leaves earlier contents
        // as they were, with nothing of the view appended.
        EXPECT_EQ(out, "[");
    }
}

// Each text is the enumerator's own name, spelled the same way.
TEST(ItemView, EnumerationTexts) {
    EXPECT_EQ(to_string(Phase::waiting_for_network), "waiting_for_network");
    EXPECT_EQ(to_string(Phase::verifying), "verifying");
    EXPECT_EQ(to_string(Verdict::server_refusing), "server_refusing");
    EXPECT_EQ(to_string(Verdict::server_single_stream), "server_single_stream");
    EXPECT_EQ(to_string(Verdict::disk), "disk");
    EXPECT_EQ(to_string(Verdict::user_limit), "user_limit");
    EXPECT_EQ(to_string(Health::idle), "idle");
}

}  // namespace
}  // namespace wendaro
