// How many connections a download opens before it knows what it fetches: the probe's own, and
// more only once its answer shows a file that several connections can share. Counted as the
// servers accepted them: Python's http.server, a real process on loopback whose listen queue
// holds five connections (a burst beyond it loses SYNs and waits a second for their
// retransmission), and the test server.
#include "engine/download.hpp"

#include "tests/support/child_process.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// http.server serving a folder, its accepts counted; with "ranges" its handler also answers a
// single "bytes=N-" or "bytes=N-M" range with a 206, which the module's own handler never does.
// GET /accepted answers how many connections were accepted before its own.
constexpr const char* python_server = R"py(
import http.server, os, re, sys, threading
root, ranges = sys.argv[1], sys.argv[2] == "ranges"
accepted, lock = 0, threading.Lock()

class Server(http.server.ThreadingHTTPServer):
    def get_request(self):
        global accepted
        request = super().get_request()
        with lock:
            accepted += 1
        return request

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/accepted":
            with lock:
                body = str(accepted - 1).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        asked = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if not ranges or not asked or not os.path.isfile(path):
            return super().do_GET()
        with open(path, "rb") as f:
            data = f.read()
        start = int(asked[1])
        end = min(int(asked[2]) if asked[2] else len(data) - 1, len(data) - 1)
        if start > end:
            return self.send_error(416)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        self.wfile.write(data[start:end + 1])

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

class PythonServer {
public:
    // Its standard error, where connections the engine closes early show up as tracebacks, is
    // thrown away; its first line is the port.
    PythonServer(const fs::path& root, bool ranges)
        : process_({python(), "-c", python_server, root.string(), ranges ? "ranges" : "plain"}, SIGKILL) {
        if (!process_.first_line().empty()) port_ = static_cast<std::uint16_t>(std::stoul(process_.first_line()));
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Connections accepted so far. The server accepts in the order the connections were made,
    // so those of a download that has ended are all counted before this one.
    std::optional<std::size_t> accepted() const {
        test::RawHttpClient client(port_);
        if (!client.send("GET /accepted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
        auto reply = client.read_response();
        if (!reply || reply->status != 200) return std::nullopt;
        return std::stoul(reply->body);
    }

private:
    // Debian's own, when PATH would find another first.
    static std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

    test::ChildProcess process_;
    std::uint16_t port_ = 0;
};

using FirstConnections = test::DownloadFixture;

TEST_F(FirstConnections, PythonServerSeesOneConnectionUnlessTheFileCanBeShared) {
    if (!fs::exists("/usr/bin/python3") && test::run_command({"python3", "-c", "pass"}).status != 0)
        GTEST_SKIP() << "python3 is missing";
    test::TempDir www;
    test::write_file(www.path() / "small.bin", test::Content::seeded(1024, 1).all());
    const auto big = test::Content::seeded(512 << 10, 2);
    test::write_file(www.path() / "big.bin", big.all());
    struct Case {
        const char* name;
        bool ranges;
        const char* path;
        bool completes;
        bool shared;  // more than one connection fetches the file
    };
    const Case cases[] = {
        {"a 1 KiB file", true, "/small.bin", true, false},
        {"a missing file", true, "/missing.bin", false, false},
        {"a server without ranges", false, "/big.bin", true, false},
        {"a large file the server gives in ranges", true, "/big.bin", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PythonServer python(www.path(), c.ranges);
        ASSERT_NE(python.port(), 0);
        fs::remove_all(out(""));
        Job job;
        job.urls.push_back(*parse_url(python.url(c.path)));
        job.dir = dir.path() / "out";
        auto r = run(std::move(job));
        EXPECT_EQ(r.has_value(), c.completes) << (r ? "" : r.error().to_string());
        if (r && c.completes) {
            EXPECT_EQ(test::read_file(out(c.path + 1)), test::read_file(www.path() / (c.path + 1)));
        }
        const auto accepted = python.accepted();
        ASSERT_TRUE(accepted);
        if (c.shared) {
            EXPECT_GT(*accepted, 1u);
        } else {
            EXPECT_EQ(*accepted, 1u);
        }
    }
}

TEST_F(FirstConnections, TestServerSeesOneConnectionForWhatCannotBeShared) {
    server.file("/empty.bin", {.content = test::Content::seeded(0, 3)});
    server.file("/small.bin", {.content = test::Content::seeded(1024, 4)});
    server.file("/plain.bin", {.content = test::Content::seeded(8 << 20, 5), .ranges = test::RangeMode::ignore});
    server.redirect("/loop", "/loop");
    struct Case {
        const char* path;
        bool completes;
    };
    for (const Case c : {Case{"/empty.bin", true}, Case{"/small.bin", true}, Case{"/plain.bin", true},
                         Case{"/loop", false}, Case{"/missing", false}}) {
        SCOPED_TRACE(c.path);
        const std::size_t before = server.connections_accepted();
        const std::size_t asked = server.requests_for(c.path).size();
        auto r = run(job_for(c.path));
        EXPECT_EQ(r.has_value(), c.completes) << (r ? "" : r.error().to_string());
        const std::size_t accepted = server.connections_accepted() - before;
        if (std::string_view(c.path) == "/loop") {
            // Each hop of the redirects goes on a connection of its own; none is opened besides.
            EXPECT_LE(accepted, server.requests_for(c.path).size() - asked);
        } else {
            EXPECT_EQ(accepted, 1u);
        }
    }
}

}  // namespace
}  // namespace wendaro
