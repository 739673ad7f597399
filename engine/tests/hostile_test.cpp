// Whole downloads against servers that answer wrongly, on purpose or by mistake: none of them
// may end "completed" with bytes that are not the file's, leave a planted partial file to be
// resumed, make the engine write through a link, or leave an earlier run's files behind.
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "engine/journal.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;

using HostileServerTest = test::DownloadFixture;

// Range answers follow the probe above 5 MiB.
constexpr std::uint64_t ranged_size = 12 << 20;

void expect_file(const fs::path& path, const test::Content& content) {
    auto digest = hash_file(path, HashAlgo::sha256);
    ASSERT_TRUE(digest) << path;
    EXPECT_EQ(*digest, sha256_hex(content)) << path;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(HostileServerTest, CompressedRangeAnswersAreRefusedAndAServerThatAlwaysSendsThemGetsOneConnection) {
    auto content = test::Content::seeded(ranged_size, 31);
    auto coded = test::Content::seeded(ranged_size, 32);  // what "compressed" ranges hold instead
    const test::FileSpec file{.content = content};
    // Every range answer is compressed; the whole file comes as it is.
    server.on("/always.bin", [file, coded](const test::Request& req) {
        test::Reply reply = test::serve_file(file, req);
        if (reply.status == 206) {
            reply.headers.push_back({"content-encoding", "gzip"});
            reply.body = coded;
        }
        return reply;
    });
    auto r = run(job_for("/always.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_file(out("always.bin"), content);
    auto requests = server.requests_for("/always.bin");
    ASSERT_GE(requests.size(), 2u);
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("range"), nullptr);
    EXPECT_FALSE(fs::exists(out("always.bin.wendaro-journal")));

    // The probe is answered well, the range answers after it are compressed: refused, and none
    // of their bytes reaches the file.
    server.on("/later.bin", [file, coded](const test::Request& req) {
        test::Reply reply = test::serve_file(file, req);
        if (reply.status == 206 && req.on_path > 1) {
            reply.headers.push_back({"content-encoding", "br"});
            reply.body = coded;
        }
        return reply;
    });
    auto later = run(job_for("/later.bin"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().to_string(), "unexpected response: 206 with content coding br");
    const std::string partial = test::read_file(out("later.bin.wendaro"));
    const std::string truth = content.all();
    ASSERT_EQ(partial.size(), ranged_size);
    for (std::uint64_t i = 0; i < ranged_size; i += 4093)
        ASSERT_TRUE(partial[i] == '\0' || partial[i] == truth[i]) << "byte " << i;
}

TEST_F(HostileServerTest, ChunkedRangeAnswersCountOnlyWhenTheirChunksAddUpToTheirRange) {
    auto content = test::Content::seeded(ranged_size, 33);
    const test::FileSpec file{.content = content};
    // Every answer is chunked; the first range answers overstate each chunk's size, so chunk
    // framing is read as file bytes. Later ones are right and complete the file.
    server.on("/c.bin", [file](const test::Request& req) {
        test::Reply reply = test::serve_file(file, req);
        reply.chunked = 16384;
        if (req.on_path >= 2 && req.on_path <= 4) reply.chunk_overstated = 8;
        return reply;
    });
    auto r = run(job_for("/c.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_file(out("c.bin"), content);
    EXPECT_GT(server.requests_for("/c.bin").size(), 4u);
}

TEST_F(HostileServerTest, AServerCannotPlantAPartialFileAndJournalToBeResumed) {
    auto content = test::Content::seeded(2 << 20, 34);
    server.file("/x.bin", {.content = content});
    // A finished download named like the journal of /x.bin, claiming every byte, and another
    // named like its partial file, holding other bytes.
    Journal planted;
    planted.urls = {server.url("/x.bin")};
    planted.size = content.size;
    planted.file_name = "x.bin";
    planted.done.insert(0, content.size);
    server.file("/j", {.content = test::Content::text(journal_to_json(planted)),
                       .content_disposition = std::string("attachment; filename=\"x.bin.wendaro-journal\"")});
    server.file("/p", {.content = test::Content::seeded(content.size, 35),
                       .content_disposition = std::string("attachment; filename=\"x.bin.wendaro\"")});
    ASSERT_TRUE(run(job_for("/j")));
    ASSERT_TRUE(run(job_for("/p")));
    EXPECT_EQ(names_in(out("")), (std::vector<std::string>{"x.bin_wendaro", "x.bin_wendaro-journal"}));

    auto r = run(job_for("/x.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_file(out("x.bin"), content);
    EXPECT_FALSE(fs::exists(out("x.bin.wendaro-journal")));

    // The name the user gives is made safe the same way.
    auto named = run(job_for("/x.bin", "y.wendaro"));
    ASSERT_TRUE(named) << named.error().to_string();
    expect_file(out("y_wendaro"), content);
}

TEST_F(HostileServerTest, AJournalIsNeverWrittenThroughALinkLeftAtItsTemporaryName) {
    auto content = test::Content::seeded(ranged_size, 36);
    server.file("/f.bin", {.content = content});
    test::TempDir elsewhere;
    test::write_file(elsewhere / "victim", "keep me");
    fs::permissions(elsewhere / "victim", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(out(""));
    fs::create_symlink(elsewhere / "victim", out("f.bin.wendaro-journal.tmp"));

    auto r = run(job_for("/f.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_file(out("f.bin"), content);
    EXPECT_EQ(test::read_file(elsewhere / "victim"), "keep me");
    EXPECT_EQ(fs::status(elsewhere / "victim").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostileServerTest, InterimAnswersBeforeTheRealOneAreReadPast) {
    auto content = test::Content::seeded(ranged_size, 37);
    const test::FileSpec file{.content = content};
    server.on("/i.bin", [file](const test::Request& req) {
        test::Reply reply = test::serve_file(file, req);
        reply.interim = {100, 103};
        return reply;
    });
    auto r = run(job_for("/i.bin"));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_file(out("i.bin"), content);
    EXPECT_GT(server.requests_for("/i.bin").size(), 1u);
}

TEST_F(HostileServerTest, AFreshStartAfterTheFileChangedDeletesTheEarlierRunsFilesAndKeepsTheName) {
    auto before = test::Content::seeded(ranged_size, 38);
    auto after = test::Content::seeded(ranged_size, 39);
    // From the third request on the file is another one, with another date.
    server.file("/f.bin", {.content = before,
                           .last_modified = std::string("Mon, 07 Dec 2026 10:00:00 GMT"),
                           .change_at = 3,
                           .changed_last_modified = std::string("Tue, 08 Dec 2026 10:00:00 GMT"),
                           .changed_content = after});
    auto first = run(job_for("/f.bin"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "the file changed on the server while downloading");
    EXPECT_TRUE(fs::exists(out("f.bin.wendaro-journal")));

    auto again = run(job_for("/f.bin"));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(std::get<Completed>(*again).path, out("f.bin"));
    expect_file(out("f.bin"), after);
    EXPECT_EQ(names_in(out("")), std::vector<std::string>{"f.bin"});
}

}  // namespace
}  // namespace wendaro
