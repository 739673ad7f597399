/*
 * Tests for the scripted HTTP test server and its seeded content, each driving a real TCP (or TLS)
 * client from the test thread against `TestServer`. A small blocking `Client` writes raw request
 * heads and parses whole responses with Beast, so the tests can set headers the server must react
 * to and compare bodies byte for byte with `Content::slice`. After the exchanges, each test checks
 * what the server recorded: requests with their per-connection and per-path counts, accepted
 * connections, peak concurrency and TLS hellos.
 */
#include "tests/support/test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace wendaro::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A blocking client for checking the server: sends raw request heads, reads whole responses.
class Client {
public:
    // Connects at once in blocking mode, so a refused connection throws
    // `boost::system::system_error` from the constructor; the go-down test relies on this.
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // `extra` must be whole header lines, each ending in "\r\n"; the blank line that ends the head
    // is added here after them.
    Response get(const std::string& target, const std::string& extra = "") {
        std::string head = "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + extra + "\r\n";
        asio::write(socket_, asio::buffer(head));
        Response res;
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default body limit, so large test files are read whole rather than failing
        // the parse.
        parser.body_limit(boost::none);
        // `buffer_` is a member so that bytes read past one response stay for the next request on
        // the same connection.
        http::read(socket_, buffer_, parser);
        return parser.release();
    }
    // Exposed for raw reads that bypass HTTP parsing, to observe resets, stalls and closes.
    tcp::socket& socket() { return socket_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Content must be a pure function of seed and offset: a slice equals the same range of `all()`,
// and byte 77 matches `seeded_byte(7, 77)`.
TEST(SeededContent, DependsOnlyOnSeedAndOffset) {
    Content c = Content::seeded(100000, 7);
    std::string whole = c.all();
    EXPECT_EQ(c.slice(12345, 999), whole.substr(12345, 999));
    EXPECT_EQ(static_cast<std::uint8_t>(whole[77]), seeded_byte(7, 77));
    EXPECT_NE(Content::seeded(100000, 8).slice(0, 64), whole.substr(0, 64));
    // A huge file costs no memory: bytes near 5 GiB are made on demand.
    EXPECT_EQ(Content::seeded(6ULL << 30, 3).slice((5ULL << 30) + 3, 4).size(), 4u);
}

// All six requests go over one kept-alive connection, which the final count of one accepted
// connection confirms.
TEST(TestServer, ServesRangesAndRecordsRequestsInOrder) {
    TestServer server;
    Content c = Content::seeded(5000, 2);
    server.file("/f", FileSpec{.content = c, .etag = "\"v1\"", .last_modified = "Mon, 01 Jan 2024 00:00:00 GMT"});
    Client client(server.port());

    // The query string stays in `target` but not in `path`, and extra headers are recorded with
    // their case and order as sent.
    Response part = client.get("/f?x=1", "range: bytes=100-199\r\nX-Trace: 1\r\n");
    EXPECT_EQ(part.result_int(), 206);
    // Range ends are inclusive: 100-199 is 100 bytes, so the body equals `slice(100, 100)`.
    EXPECT_EQ(part["content-range"], "bytes 100-199/5000");
    EXPECT_EQ(part.body(), c.slice(100, 100));
    EXPECT_EQ(part["etag"], "\"v1\"");

    Response whole = client.get("/f");
    EXPECT_EQ(whole.result_int(), 200);
    EXPECT_EQ(whole.body(), c.all());

    // A range starting at 5000 is past the last byte (4999) of a 5000-byte file, so it is
    // unsatisfiable.
    EXPECT_EQ(client.get("/f", "range: bytes=5000-\r\n").result_int(), 416);
    // An If-Range validator that differs from the current ETag must give the whole file with 200;
    // the matching one still gives 206.
    EXPECT_EQ(client.get("/f", "range: bytes=10-19\r\nif-range: \"v0\"\r\n").result_int(), 200);
    EXPECT_EQ(client.get("/f", "range: bytes=10-19\r\nif-range: \"v1\"\r\n").result_int(), 206);
    EXPECT_EQ(client.get("/nothing").result_int(), 404);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].target, "/f?x=1");
    EXPECT_EQ(reqs[0].path, "/f");
    EXPECT_EQ(reqs[0].headers, (std::vector<Header>{{"host", "x"}, {"range", "bytes=100-199"}, {"X-Trace", "1"}}));
    EXPECT_EQ(reqs[0].head, "GET /f?x=1 HTTP/1.1\r\nhost: x\r\nrange: bytes=100-199\r\nX-Trace: 1\r\n\r\n");
    // The second request is the second on its connection and the second for path "/f", so both
    // counts are 2.
    EXPECT_EQ(reqs[1].on_connection, 2u);
    EXPECT_EQ(reqs[1].on_path, 2u);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// Each `RangeMode` makes the server answer a range request in a deliberately wrong way, and a file
// can change its ETag partway.
TEST(TestServer, RangeFaults) {
    TestServer server;
    Content c = Content::seeded(1000, 5);
    server.file("/ignore", FileSpec{.content = c, .ranges = RangeMode::ignore});
    server.file("/html", FileSpec{.content = c, .ranges = RangeMode::html_error});
    server.file("/shift", FileSpec{.content = c, .ranges = RangeMode::wrong_start});
    server.file("/star", FileSpec{.content = c, .ranges = RangeMode::unknown_total});
    server.file("/empty", FileSpec{.content = Content::text("")});
    server.file("/change", FileSpec{.content = c, .etag = "\"a\"", .change_at = 2, .changed_etag = "\"b\""});
    Client client(server.port());
    const std::string range = "range: bytes=10-19\r\n";

    Response r = client.get("/ignore", range);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body().size(), 1000u);
    r = client.get("/html", range);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r["content-type"], "text/html");
    r = client.get("/shift", range);
    // `wrong_start` moves the start from 10 to 11 while keeping the end at 19, so the body is the
    // 9 bytes `slice(11, 9)`.
    EXPECT_EQ(r["content-range"], "bytes 11-19/1000");
    EXPECT_EQ(r.body(), c.slice(11, 9));
    EXPECT_EQ(client.get("/star", range)["content-range"], "bytes 10-19/*");
    r = client.get("/empty", "range: bytes=0-0\r\n");
    EXPECT_EQ(r.result_int(), 416);
    EXPECT_EQ(r["content-range"], "bytes */0");
    // With `change_at = 2` the first request sees "a" and the second sees `changed_etag`.
    EXPECT_EQ(client.get("/change")["etag"], "\"a\"");
    EXPECT_EQ(client.get("/change")["etag"], "\"b\"");
}

TEST(TestServer, RedirectChainsAndStatuses) {
    TestServer server;
    // Three hops: /r0 leads to /r1, /r1 to /r2, and /r2 to "/end".
    server.redirect_chain("/r", 3, "/end");
    server.status("/busy", 503, {{"retry-after", "7"}});
    Client client(server.port());
    EXPECT_EQ(client.get("/r0")["location"], "/r1");
    EXPECT_EQ(client.get("/r2")["location"], "/end");
    Response busy = client.get("/busy");
    EXPECT_EQ(busy.result_int(), 503);
    EXPECT_EQ(busy["retry-after"], "7");
}

TEST(TestServer, ClosesAfterNBytesAndDropsRequests) {
    TestServer server;
    // The connection closes after 1000 bytes of a 100000-byte body, so the parse fails and `get`
    // throws.
    server.file("/cut", FileSpec{.content = Content::seeded(100000), .close_after = 1000});
    server.on("/drop", [](const Request& r) {
        Reply reply = Reply::text(200, "ok");
        // The first request on a connection is answered; the second (`on_connection` 2) is
        // dropped, so its read throws.
        reply.drop = r.on_connection > 1;
        return reply;
    });
    {
        Client client(server.port());
        EXPECT_THROW(client.get("/cut"), boost::system::system_error);
    }
    Client client(server.port());
    EXPECT_EQ(client.get("/drop").body(), "ok");
    EXPECT_THROW(client.get("/drop"), boost::system::system_error);
}

TEST(TestServer, ResetsConnectionsAndGoesDownAndComesBackOnItsPort) {
    TestServer server;
    server.status("/ok", 200);
    // Reads one byte and reports whether the peer reset the connection rather than closing it or
    // sending data.
    auto reset_seen = [](Client& c) {
        boost::system::error_code ec;
        char byte;
        c.socket().read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::connection_reset;
    };
    Client open(server.port());
    EXPECT_EQ(open.get("/ok").result_int(), 200);
    server.reset_connections();
    EXPECT_TRUE(reset_seen(open));
    Client after(server.port());
    EXPECT_EQ(after.get("/ok").result_int(), 200);

    server.go_down();
    EXPECT_TRUE(reset_seen(after));
    // While down the port refuses connections, so constructing a `Client` throws.
    EXPECT_THROW(Client{server.port()}, boost::system::system_error) << "connections are refused";
    server.come_back();
    Client back(server.port());
    EXPECT_EQ(back.get("/ok").result_int(), 200);
    // Counts `open`, `after` and `back`; the refused attempt is never accepted.
    EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST(TestServer, AnswersConnectionsBeyondTheLimitWith503) {
    // With a limit of one, a second concurrent connection is still accepted but answered 503 with
    // the configured Retry-After.
    TestServer server(ServerOptions{.max_connections = 1, .busy_retry_after = "3"});
    server.status("/ok", 200);
    Client first(server.port());
    EXPECT_EQ(first.get("/ok").result_int(), 200);
    Client second(server.port());
    Response busy = second.get("/ok");
    EXPECT_EQ(busy.result_int(), 503);
    EXPECT_EQ(busy["retry-after"], "3");
    // `first` stays open while `second` is served, so two connections overlapped at the peak.
    EXPECT_EQ(server.most_concurrent(), 2u);
}

TEST(TestServer, CapsTheRatePerConnection) {
    TestServer server;
    // At 100000 bytes a second, 20000 bytes take about 200 ms; the 150 ms bound leaves slack for
    // timer granularity.
    server.file("/slow", FileSpec{.content = Content::seeded(20000), .rate = 100000});
    Client client(server.port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get("/slow").body().size(), 20000u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST(TestServer, DelaysHeadsAndStallsBodies) {
    TestServer server;
    server.file("/slow-head", FileSpec{.content = Content::text("ok"), .head_delay = std::chrono::milliseconds(300)});
    server.file("/stall", FileSpec{.content = Content::seeded(10000), .stall_after = 100});
    Client client(server.port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get("/slow-head").body(), "ok");
    // The check is 280 ms, not 300, to allow for timer and clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));

    Client stalled(server.port());
    std::string head = "GET /stall HTTP/1.1\r\nhost: x\r\n\r\n";
    asio::write(stalled.socket(), asio::buffer(head));
    std::string got;
    char buf[4096];
    // Non-blocking reads return would_block instead of hanging once the server stalls; such reads
    // are skipped.
    stalled.socket().non_blocking(true);
    // 50 polls 4 ms apart watch the connection for about 200 ms.
    for (int i = 0; i < 50; ++i) {
        boost::system::error_code ec;
        std::size_t n = stalled.socket().read_some(asio::buffer(buf), ec);
        if (!ec) got.append(buf, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    // The head and exactly 100 body bytes arrive; then nothing more, and the connection stays open.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4).size(), 100u);
}

// The client trusts only the test CA, sends SNI "localhost" and checks the certificate's host
// name, so the server must present the CA-issued localhost certificate.
TEST(TestServer, ServesHttpsWithTheTestCa) {
    const TestCa& ca = shared_test_ca();
    TestServer server(ServerOptions{.tls = ca.localhost()});
    server.status("/ok", 200);

    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string("GET /ok HTTP/1.1\r\nhost: localhost\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    Response res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
    // The SNI set on the client shows up as `server_name` in the one recorded hello.
    ASSERT_EQ(server.tls_hellos().size(), 1u);
    EXPECT_EQ(server.tls_hellos()[0].server_name, "localhost");
}

}  // namespace
}  // namespace wendaro::test
