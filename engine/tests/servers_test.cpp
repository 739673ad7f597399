// Whole downloads from real web servers of Debian on loopback, each with its own configuration:
// what they really send (validators of a file just changed, forced compression, loose ranges)
// must give the file they serve, or an error that says why.
#include "engine/download.hpp"

#include "engine/hash.hpp"
#include "engine/limit.hpp"
#include "engine/probe.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/web_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using test::WebServer;
using test::WebServerKind;

using ServerTest = test::DownloadFixture;

// Writes `size` seeded bytes as root()/name and returns them.
std::string put_file(const WebServer& server, const std::string& name, std::uint64_t size, std::uint64_t seed) {
    std::string bytes = test::Content::seeded(size, seed).all();
    test::write_file(server.root() / name, bytes);
    fs::permissions(server.root() / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return bytes;
}

Job job_for_url(const std::string& url, const fs::path& dir) {
    auto link = parse_url(url);
    EXPECT_TRUE(link);
    Job job;
    job.urls = {*link};
    job.dir = dir;
    return job;
}

// Apache calls a date strong only a minute after the change, so a file written just now is
// answered with the whole file when If-Range carries its date; its entity tag is strong at once.
TEST_F(ServerTest, ApacheServesAFileChangedJustNowInRanges) {
    WENDARO_SKIP_WITHOUT_WEB_SERVER(WebServerKind::apache);
    WebServer apache(WebServerKind::apache);
    const std::string bytes = put_file(apache, "fresh.bin", 24 << 20, 41);
    ASSERT_TRUE(apache.start()) << apache.error();
    options.initial_connections = 4;
    auto r = run(job_for_url(apache.url("/fresh.bin"), dir.path() / "out"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Completed>(*r));
    EXPECT_EQ(hash_file(out("fresh.bin"), HashAlgo::sha256).value(), test::sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(out("fresh.bin.wendaro")));
}

// BusyBox httpd answers every range to the end of the file, "bytes=0-0" of the resume's probe
// included: a paused download still resumes from its journal.
TEST_F(ServerTest, APausedDownloadFromBusyBoxResumes) {
    WENDARO_SKIP_WITHOUT_WEB_SERVER(WebServerKind::busybox);
    WebServer busybox(WebServerKind::busybox);
    const std::string bytes = put_file(busybox, "p.bin", 32 << 20, 61);
    ASSERT_TRUE(busybox.start()) << busybox.error();
    options.limiter = std::make_shared<Limiter>(8 << 20);
    on_snapshot = [&](const Snapshot& s) {
        if (s.phase == Phase::downloading && s.done >= (2 << 20)) control.first.send(JobControl::pause);
    };
    auto paused = run(job_for_url(busybox.url("/p.bin"), dir.path() / "out"));
    ASSERT_TRUE(paused) << paused.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Paused>(*paused));
    ASSERT_TRUE(fs::exists(out("p.bin.wendaro-journal")));

    on_snapshot = nullptr;
    control = make_watch(JobControl::run);
    options.limiter = std::make_shared<Limiter>();
    auto resumed = run(job_for_url(busybox.url("/p.bin"), dir.path() / "out"));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Completed>(*resumed));
    EXPECT_EQ(hash_file(out("p.bin"), HashAlgo::sha256).value(), test::sha256_hex(bytes));
}

// Apache told to compress whatever is asked answers in gzip or Brotli without a length; a file
// stored compressed (.gz, which Apache sends with "content-encoding: gzip") stays as it is.
TEST_F(ServerTest, ACompressedAnswerIsSavedAsTheFileItCodes) {
    WENDARO_SKIP_WITHOUT_WEB_SERVER(WebServerKind::apache);
    WebServer apache(WebServerKind::apache, R"(AddEncoding gzip .gz
<Files "g.bin">
  SetOutputFilter DEFLATE
  SetEnv force-gzip 1
</Files>
<Files "b.bin">
  SetOutputFilter BROTLI_COMPRESS
</Files>
<If "%{REQUEST_URI} == '/b.bin'">
  RequestHeader set Accept-Encoding br
</If>)");
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"g.bin", put_file(apache, "g.bin", 8 << 20, 51)},
        {"b.bin", put_file(apache, "b.bin", 8 << 20, 52)},
        {"src.tar.gz", put_file(apache, "src.tar.gz", 1 << 20, 53)},
    };
    ASSERT_TRUE(apache.start()) << apache.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(job_for_url(apache.url("/" + c.name), dir.path() / "out"));
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(std::holds_alternative<Completed>(*r));
        EXPECT_EQ(std::get<Completed>(*r).size, c.bytes.size());
        EXPECT_EQ(hash_file(out(c.name), HashAlgo::sha256).value(), test::sha256_hex(c.bytes));
    }
}

// A coding the engine cannot undo fails the download instead of saving the coded bytes.
TEST_F(ServerTest, AnAnswerInAnUnknownCodingIsNeverCompleted) {
    server.on("/z.bin", [](const test::Request&) {
        return test::Reply::text(200, "coded", {{"content-encoding", "compress"}});
    });
    auto r = run(job_for("/z.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unexpected response: unsupported content coding compress");
    EXPECT_FALSE(fs::exists(out("z.bin")));
}

}  // namespace
}  // namespace wendaro
