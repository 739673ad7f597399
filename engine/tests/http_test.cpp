#include "engine/http.hpp"

#include "engine/tls_roots.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wendaro::test;
using tcp = asio::ip::tcp;

// The whole body of the response last received in the slot; "<failed: ...>" on a failure.
asio::awaitable<std::string> read_all(HttpConnection& connection, std::size_t piece = 256 * 1024) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
        BodyRead r = co_await read_body(connection, buffer, 5000ms);
        if (r.kind == BodyRead::Kind::data) {
            out.append(buffer.data(), r.size);
        } else if (r.kind == BodyRead::Kind::end) {
            co_return out;
        } else {
            co_return "<failed: " + r.error + ">";
        }
    }
}

struct Fetched {
    std::string error;  // empty on success
    unsigned status = 0;
    std::string final_url;
    std::string body;
};

asio::awaitable<Fetched> fetch(ConnectionSlot& slot, const std::string& text, const ClientConfig& config,
                               std::optional<RangeSpec> range = std::nullopt) {
    auto sent = co_await send_request(std::nullopt, slot, link(text), config, range);
    Fetched out;
    if (!sent) {
        out.error = sent.error().to_string();
        co_return out;
    }
    out.status = sent->response.status;
    out.final_url = sent->url.href();
    out.body = co_await read_all(*slot);
    co_return out;
}

Fetched fetch_once(const std::string& text, const ClientConfig& config = quick_config()) {
    return run_fresh([&]() -> asio::awaitable<Fetched> {
        ConnectionSlot slot;
        co_return co_await fetch(slot, text, config);
    });
}

TEST(SendRequest, ReadsALargeBodyPieceByPieceAndReusesTheConnection) {
    TestServer server;
    Content file = Content::seeded(9 * 1024 * 1024 + 17, 4);  // above the client library's default body limit
    server.file("/big", FileSpec{.content = file});
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        Fetched whole = co_await fetch(slot, server.url("/big"), quick_config());
        EXPECT_EQ(whole.status, 200u);
        EXPECT_TRUE(whole.body == file.all());
        Fetched part = co_await fetch(slot, server.url("/big"), quick_config(), RangeSpec{100, 199, std::nullopt});
        EXPECT_EQ(part.status, 206u);
        EXPECT_EQ(part.body, file.slice(100, 100));
        EXPECT_EQ(slot->requests, 2u);
    });
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(SendRequest, ReadsChunkedAndCloseDelimitedBodies) {
    TestServer server;
    server.on("/chunked", [](const Request&) {
        Reply r = Reply::text(200, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {{"transfer-encoding", "chunked"}});
        r.content_length = false;
        return r;
    });
    server.on("/until-close", [](const Request&) {
        Reply r = Reply::text(200, "to the end");
        r.content_length = false;
        return r;
    });
    EXPECT_EQ(fetch_once(server.url("/chunked")).body, "hello world");
    EXPECT_EQ(fetch_once(server.url("/until-close")).body, "to the end");
}

// A chunked body framed by hand: `sizes` chunks of `content` (the i-th with `extension` when
// given), the last chunk and a trailer. `tail` replaces the end after the chunks.
std::string chunked_text(const Content& content, const std::vector<std::size_t>& sizes, std::string tail,
                         std::string_view extension = ";a=\"b c\"") {
    std::string out;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx", sizes[i]);
        out += line;
        if (i == 2) out += extension;
        out += "\r\n" + content.slice(at, sizes[i]) + "\r\n";
        at += sizes[i];
    }
    return out + tail;
}

// Large chunks go from the socket straight into the reader's buffer, their framing through the
// parser: whatever the pieces the reader asks for and however the bytes arrive, the body is
// the chunks' data, the framing stays checked, and the connection carries the next request.
TEST(ReadBody, ReadsLargeChunksStraightAndKeepsTheFramingStrict) {
    const std::vector<std::size_t> sizes = {40000, 3, 70000, 16384, 1, 131072, 20000};
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    const Content content = Content::seeded(total, 7);
    const std::string good = chunked_text(content, sizes, "0\r\nx-trailer: 1\r\n\r\n");
    // The size line of the 131,072-byte chunk says one byte less than the data that follows.
    std::string longer = good;
    longer.replace(longer.find("\r\n20000\r\n"), 11, "\r\n1ffff\r\n");
    struct Case {
        const char* name;
        std::string text;
        bool whole;  // the body is complete and correct, else the read fails
    } cases[] = {
        {"good", good, true},
        {"data past the size", longer, false},
        {"bad size after large chunks", chunked_text(content, {40000, 3, 70000}, "4x2\r\nabcd\r\n0\r\n\r\n"), false},
        {"bad extension", chunked_text(content, sizes, "0\r\n\r\n", "; =x"), false},
        {"cut in a large chunk", good.substr(0, 150000), false},
    };
    for (const Case& c : cases) {
        for (std::uint64_t rate : {std::uint64_t{0}, std::uint64_t{4'000'000}}) {
            for (std::size_t piece : {std::size_t{1000}, std::size_t{256 * 1024}}) {
                SCOPED_TRACE(testing::Message() << c.name << ", rate " << rate << ", pieces of " << piece);
                TestServer server;
                server.on("/c", [&](const Request&) {
                    Reply r = Reply::text(200, c.text, {{"transfer-encoding", "chunked"}});
                    r.content_length = false;
                    r.rate = rate;
                    return r;
                });
                run_fresh([&]() -> asio::awaitable<void> {
                    ConnectionSlot slot;
                    auto sent =
                        co_await send_request(std::nullopt, slot, link(server.url("/c")), quick_config(), std::nullopt);
                    EXPECT_TRUE(sent);
                    if (!sent) co_return;
                    const std::string body = co_await read_all(*slot, piece);
                    if (!c.whole) {
                        EXPECT_TRUE(body.starts_with("<failed: ")) << body.size();
                        co_return;
                    }
                    EXPECT_TRUE(body == content.all()) << body.size();
                });
            }
        }
    }
    // Chunks of 40,000 bytes on a kept-alive connection: nothing past the body is taken.
    for (std::size_t piece : {std::size_t{7}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE(testing::Message() << "kept alive, pieces of " << piece);
        TestServer server;
        server.on("/k", [&](const Request&) {
            Reply r = Reply::text(200, content.all());
            r.chunked = 40000;
            return r;
        });
        run_fresh([&]() -> asio::awaitable<void> {
            ConnectionSlot slot;
            for (int round = 0; round < 2; ++round) {
                auto sent =
                    co_await send_request(std::nullopt, slot, link(server.url("/k")), quick_config(), std::nullopt);
                EXPECT_TRUE(sent);
                if (!sent) co_return;
                EXPECT_TRUE(co_await read_all(*slot, piece) == content.all());
                EXPECT_TRUE(slot->usable());
            }
            EXPECT_EQ(slot->requests, 2u);
        });
        EXPECT_EQ(server.connections_accepted(), 1u);
    }
}

TEST(SendRequest, FollowsTenRedirectsButNotEleven) {
    TestServer server;
    server.status("/end", 200);
    server.redirect_chain("/ten", 10, "/end");
    server.redirect_chain("/eleven", 11, "/end");
    Fetched ten = fetch_once(server.url("/ten0"));
    EXPECT_EQ(ten.error, "");
    EXPECT_EQ(ten.status, 200u);
    EXPECT_EQ(ten.final_url, server.url("/end"));
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        Fetched eleven = co_await fetch(slot, server.url("/eleven0"), quick_config());
        EXPECT_EQ(eleven.error, "too many redirects");
        EXPECT_EQ(slot, nullptr);
    });
    EXPECT_EQ(server.requests_for("/end").size(), 1u);
}

TEST(SendRequest, ResolvesRelativeLocationsAndJudgesWhatIsARedirect) {
    TestServer server;
    server.redirect("/d/a", "../b?x");
    server.status("/b", 200);
    server.on("/no-location", [](const Request&) { return Reply::text(302, "here"); });
    server.redirect("/non-ascii", "/caf\xc3\xa9");
    server.redirect("/not-modified", "/b", 304);
    Fetched relative = fetch_once(server.url("/d/a"));
    EXPECT_EQ(relative.final_url, server.url("/b?x"));
    EXPECT_EQ(server.requests_for("/b").at(0).target, "/b?x");
    EXPECT_EQ(fetch_once(server.url("/no-location")).status, 302u);
    EXPECT_EQ(fetch_once(server.url("/non-ascii")).status, 302u);
    EXPECT_EQ(fetch_once(server.url("/not-modified")).final_url, server.url("/b"));
}

TEST(SendRequest, AllowsLocalRedirectsFromALocalOrigin) {
    TestServer server;
    server.status("/ok", 200);
    server.redirect("/numeric", "http://2130706433:" + std::to_string(server.port()) + "/ok");
    Fetched f = fetch_once(server.url("/numeric"));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.final_url, server.url("/ok"));
}

TEST(Credentials, GoOnlyTowardsTheOrigin) {
    struct Case {
        RequestTarget origin;
        RequestTarget hop;
        bool sent;
    };
    const Case cases[] = {
        {{"example.com", 80, false}, {"example.com", 80, false}, true},
        {{"example.com", 80, false}, {"EXAMPLE.com", 80, false}, true},
        {{"example.com", 80, false}, {"other.com", 80, false}, false},
        {{"example.com", 80, false}, {"example.com", 8080, false}, false},
        {{"example.com", 80, false}, {"example.com", 443, true}, true},     // upgrade to https
        {{"example.com", 8080, false}, {"example.com", 443, true}, false},  // upgrade, but another port
        {{"example.com", 443, true}, {"example.com", 80, false}, false},    // step down to http
        {{"example.com", 443, true}, {"example.com", 443, false}, false},
        {{"example.com", 8443, true}, {"example.com", 8443, true}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_send_credentials(c.origin, c.hop), c.sent)
            << c.origin.host << ":" << c.origin.port << " -> " << c.hop.host << ":" << c.hop.port;
}

TEST(Credentials, AreDroppedOnARedirectToAnotherPort) {
    TestServer origin;
    TestServer other;
    other.status("/f", 200);
    origin.redirect("/f", other.url("/f"));
    ClientConfig config = quick_config();
    config.headers = {
        {"Cookie", "c=1"}, {"Authorization", "Bearer t"}, {"Proxy-Authorization", "Basic cA=="}, {"x-other", "1"}};
    std::string with_user = "http://u:p@127.0.0.1:" + std::to_string(origin.port()) + "/f";
    config.origin = link(with_user);
    EXPECT_EQ(fetch_once(with_user, config).status, 200u);
    const Request first = origin.requests_for("/f").at(0);
    EXPECT_EQ(*first.header("authorization"), "Bearer t");
    EXPECT_EQ(*first.header("cookie"), "c=1");
    EXPECT_EQ(*first.header("proxy-authorization"), "Basic cA==");
    const Request second = other.requests_for("/f").at(0);
    EXPECT_EQ(second.header("authorization"), nullptr);
    EXPECT_EQ(second.header("cookie"), nullptr);
    EXPECT_EQ(second.header("proxy-authorization"), nullptr);
    EXPECT_EQ(*second.header("x-other"), "1");
}

// The user information of the download's link goes, decoded, with every hop to its host: the
// first request, a redirect whose location names no user, and a later request for the final link.
TEST(Credentials, FollowTheLinkOnTheSameHostDecoded) {
    TestServer server;
    server.redirect("/f", "/g");
    server.status("/g", 200);
    const std::string with_user = "http://u:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/f";
    EXPECT_EQ(fetch_once(with_user).status, 200u);
    ClientConfig config = quick_config();
    config.origin = link(with_user);
    EXPECT_EQ(fetch_once(server.url("/g"), config).status, 200u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const Request& r : requests) {
        ASSERT_NE(r.header("authorization"), nullptr) << r.target;
        EXPECT_EQ(*r.header("authorization"), "Basic dTpwQHNz") << r.target;  // u:p@ss
    }
}

TEST(SendRequest, ResendsOnceWhenAReusedConnectionIsDead) {
    TestServer server;
    // Answers the first request of a connection, then drops the connection at the second.
    server.on("/f", [](const Request& r) {
        Reply reply = Reply::text(200, "hello");
        reply.drop = r.on_connection > 1;
        return reply;
    });
    server.on("/gone", [](const Request&) {
        Reply reply;
        reply.drop = true;
        return reply;
    });
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        EXPECT_EQ((co_await fetch(slot, server.url("/f"), quick_config())).body, "hello");
        Fetched again = co_await fetch(slot, server.url("/f"), quick_config());
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(again.body, "hello");
        // On a fresh connection the same failure is the caller's.
        ConnectionSlot fresh;
        Fetched gone = co_await fetch(fresh, server.url("/gone"), quick_config());
        EXPECT_TRUE(gone.error.starts_with("http: ")) << gone.error;
        EXPECT_EQ(fresh, nullptr);
    });
    EXPECT_EQ(server.requests_for("/f").size(), 3u);
    EXPECT_EQ(server.requests_for("/gone").size(), 1u);
    EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST(SendRequest, HeaderTimeoutEmptiesTheSlot) {
    TestServer server;
    server.on("/silent", [](const Request&) {
        Reply reply;
        reply.silent = true;
        return reply;
    });
    server.status("/ok", 200);
    ClientConfig config = quick_config();
    config.header_timeout = 200ms;
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        Fetched silent = co_await fetch(slot, server.url("/silent"), config);
        EXPECT_EQ(silent.error, "timed out waiting for response headers");
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ((co_await fetch(slot, server.url("/ok"), config)).status, 200u);
    });
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(SendRequest, DoesNotReuseAConnectionWhoseBodyWasLeftUnread) {
    TestServer server;
    server.file("/f", FileSpec{.content = Content::seeded(1 << 20)});
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        auto first = co_await send_request(std::nullopt, slot, link(server.url("/f")), quick_config(), std::nullopt);
        EXPECT_TRUE(first && slot && !slot->usable());
        Fetched second = co_await fetch(slot, server.url("/f"), quick_config(), RangeSpec{0, 9, std::nullopt});
        EXPECT_EQ(second.body, Content::seeded(1 << 20).slice(0, 10));
    });
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(ReadBody, TimesOutWhenTheServerStallsAndClosesTheConnection) {
    TestServer server;
    Content content = Content::seeded(100000);
    server.file("/stall", FileSpec{.content = content, .stall_after = 1000});
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        auto sent = co_await send_request(std::nullopt, slot, link(server.url("/stall")), quick_config(), std::nullopt);
        EXPECT_TRUE(sent);
        if (!sent) co_return;
        std::string got;
        std::vector<char> buffer(4096);
        BodyRead r;
        for (;;) {
            r = co_await read_body(*slot, buffer, 200ms);
            if (r.kind != BodyRead::Kind::data) break;
            got.append(buffer.data(), r.size);
        }
        EXPECT_EQ(r.kind, BodyRead::Kind::timed_out);
        EXPECT_EQ(got, content.slice(0, 1000));
        EXPECT_FALSE(slot->usable());
    });
}

// A body read as a download's worker reads it: through the buffer while the head's read-ahead
// lasts, then from the socket into a small pipe, whose bytes are taken out here the way the
// disk writer takes them.
struct Spliced {
    std::string body;
    BodyRead::Kind last = BodyRead::Kind::end;
    bool spliced = false;  // some bytes went through the pipe
};

// Takes the pipe's bytes out onto `out`, the way the disk writer takes them.
void take_from_pipe(PipeBuffer& pipe, std::string& out) {
    std::vector<char> bytes(pipe.size());
    const ssize_t n = ::read(pipe.read_fd(), bytes.data(), bytes.size());
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
    out.append(bytes.data(), bytes.size());
    pipe.consumed(bytes.size());
}

asio::awaitable<Spliced> splice_all(HttpConnection& connection, PipePool& pipes, std::chrono::milliseconds timeout) {
    Spliced out;
    PipeBuffer pipe = pipes.acquire();
    std::vector<char> buffer(4096);
    for (;;) {
        BodyRead r;
        if (can_splice(connection)) {
            r = co_await splice_body(connection, pipe, 1 << 20, 1, timeout);
            out.spliced = out.spliced || r.kind == BodyRead::Kind::data;
            if (r.kind == BodyRead::Kind::full && pipe.empty()) {
                ADD_FAILURE() << "an empty pipe reported full";
                co_return out;
            }
            if (r.kind == BodyRead::Kind::data || r.kind == BodyRead::Kind::full) {
                take_from_pipe(pipe, out.body);
                continue;
            }
        } else {
            r = co_await read_body(connection, buffer, timeout);
            if (r.kind == BodyRead::Kind::data) {
                out.body.append(buffer.data(), r.size);
                continue;
            }
        }
        out.last = r.kind;
        co_return out;
    }
}

// A splice that waited for many bytes leaves a high wake-up mark on the socket; a buffered
// read after it (as when a worker stops using its pipe) must still wake for the few bytes at
// the end of a paced body, not sit on them until the data time-out.
TEST(ReadBody, TakesTheLastFewBytesAfterASpliceAskedForMany) {
    TestServer server;
    Content content = Content::seeded(26 * 6000 + 1, 5);  // paced in pieces of 6000 bytes: the last is one byte
    server.file("/paced", FileSpec{.content = content, .rate = 300000});
    auto pipes = PipePool::create(1 << 20, 1, 1);
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        auto sent = co_await send_request(std::nullopt, slot, link(server.url("/paced")), quick_config(), std::nullopt);
        EXPECT_TRUE(sent);
        if (!sent) co_return;
        std::string got;
        std::vector<char> buffer(256 * 1024);
        while (!can_splice(*slot)) {
            BodyRead r = co_await read_body(*slot, buffer, 2000ms);
            EXPECT_EQ(r.kind, BodyRead::Kind::data);
            if (r.kind != BodyRead::Kind::data) co_return;
            got.append(buffer.data(), r.size);
        }
        // The first splice takes what is there; the next ones wait for the mark.
        PipeBuffer pipe = pipes->acquire();
        BodyRead r;
        for (int i = 0; i < 3; ++i) {
            r = co_await splice_body(*slot, pipe, 1 << 20, 1 << 20, 2000ms);
            EXPECT_EQ(r.kind, BodyRead::Kind::data);
            take_from_pipe(pipe, got);
        }
        for (;;) {
            r = co_await read_body(*slot, buffer, 2000ms);
            if (r.kind != BodyRead::Kind::data) break;
            got.append(buffer.data(), r.size);
        }
        EXPECT_EQ(r.kind, BodyRead::Kind::end);
        EXPECT_TRUE(got == content.all()) << got.size() << " of " << content.size;
    });
}

TEST(SpliceBody, MovesAPlainBodyThroughAPipeAndEndsLikeABufferedRead) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> close_after;
        std::optional<std::uint64_t> stall_after;
        BodyRead::Kind last;
        std::uint64_t received;
        bool reusable;
    };
    const std::uint64_t size = 3 * 1024 * 1024 + 123;
    const Case cases[] = {
        {"whole body", std::nullopt, std::nullopt, BodyRead::Kind::end, size, true},
        {"early close", 2 * 1024 * 1024, std::nullopt, BodyRead::Kind::failed, 2 * 1024 * 1024, false},
        {"stall", std::nullopt, 1024 * 1024, BodyRead::Kind::timed_out, 1024 * 1024, false},
    };
    Content content = Content::seeded(size, 21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.file("/f", FileSpec{.content = content, .close_after = c.close_after, .stall_after = c.stall_after});
        // One page: the kernel fills it with partial pages, so "full" comes up too.
        auto pipes = PipePool::create(4096, 4, 4);
        run_fresh([&]() -> asio::awaitable<void> {
            ConnectionSlot slot;
            auto sent = co_await send_request(std::nullopt, slot, link(server.url("/f")), quick_config(), std::nullopt);
            EXPECT_TRUE(sent);
            if (!sent) co_return;
            Spliced got = co_await splice_all(*slot, *pipes, 300ms);
            EXPECT_EQ(got.last, c.last);
            EXPECT_TRUE(got.spliced);
            EXPECT_EQ(got.body.size(), c.received);
            EXPECT_TRUE(got.body == content.slice(0, got.body.size()));
            EXPECT_EQ(slot->usable(), c.reusable);
            if (!c.reusable) co_return;
            Fetched again = co_await fetch(slot, server.url("/f"), quick_config(), RangeSpec{10, 19, std::nullopt});
            EXPECT_EQ(again.body, content.slice(10, 10));
        });
        if (c.reusable) {
            EXPECT_EQ(server.connections_accepted(), 1u);
        }
    }
}

TEST(OpenConnection, RefusesUnsupportedSchemesBeforeAnyNetworkActivity) {
    auto r = run_fresh(open_connection(std::nullopt, link("ftp://127.0.0.1:1/f"), quick_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid url: unsupported scheme ftp");
}

TEST(OpenConnection, KeepsOnlyAddressesOfAFamilyTheRouteCanUse) {
    BindTarget ipv4_only{"wdx", 99, asio::ip::make_address_v4("192.0.2.10"), std::nullopt};
    auto r = run_fresh(open_connection(ipv4_only, link("http://[::1]:9/f"), quick_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "network: no address usable on this interface");
}

TEST(OpenConnection, ResolvesNamesOnTheBlockingPool) {
    TestServer server;
    server.status("/ok", 200);
    EXPECT_EQ(fetch_once(server.url("/ok", "localhost")).status, 200u);
}

std::vector<tcp::endpoint> loopback_ports(std::initializer_list<std::uint16_t> ports) {
    std::vector<tcp::endpoint> out;
    for (auto p : ports) out.emplace_back(asio::ip::make_address("127.0.0.1"), p);
    return out;
}

struct RaceResult {
    std::string error;
    std::chrono::milliseconds elapsed;
};

RaceResult race(std::vector<tcp::endpoint> addresses, std::chrono::milliseconds timeout) {
    auto t0 = std::chrono::steady_clock::now();
    std::string error = run_fresh([&]() -> asio::awaitable<std::string> {
        auto r = co_await race_connect(std::nullopt, std::move(addresses), timeout);
        co_return r ? "" : r.error().to_string();
    });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return {error, elapsed};
}

TEST(RaceConnect, StartsTheNextAttemptAtOnceAfterARefusal) {
    TestServer server;
    RaceResult r = race(loopback_ports({test::refused_port(), server.port()}), 2000ms);
    EXPECT_EQ(r.error, "");
    EXPECT_LT(r.elapsed, 200ms);
    RaceResult all_refused = race(loopback_ports({test::refused_port()}), 2000ms);
    EXPECT_TRUE(all_refused.error.starts_with("network: Connection refused")) << all_refused.error;
}

TEST(RaceConnect, StartsAttempts250msApartWhileAddressesStaySilent) {
    TestServer server;
    test::SilentPort silent;
    RaceResult second_wins = race(loopback_ports({silent.port(), server.port()}), 2000ms);
    EXPECT_EQ(second_wins.error, "");
    EXPECT_GE(second_wins.elapsed, 240ms);
    EXPECT_LT(second_wins.elapsed, 1000ms);
    // Three silent addresses: attempts at 0, 250 and 500 ms, each ending 1 s after its start.
    RaceResult none = race(loopback_ports({silent.port(), silent.port(), silent.port()}), 1000ms);
    EXPECT_EQ(none.error, "network: connect timed out");
    EXPECT_GE(none.elapsed, 1480ms);
    EXPECT_LT(none.elapsed, 2500ms);
}

struct TlsCase {
    std::string error;
    std::vector<test::TlsHello> hellos;
};

TlsCase tls_fetch(test::ServerOptions options, const std::string& host, ClientConfig config = quick_config()) {
    TestServer server(std::move(options));
    server.status("/ok", 200);
    Fetched f = fetch_once(server.url("/ok", host), config);
    if (f.error.empty() && f.status != 200) f.error = "status " + std::to_string(f.status);
    return {f.error, server.tls_hellos()};
}

TEST(Tls, VerifiesTheServerAgainstTrustedRootsAndName) {
    const auto& ca = test::shared_test_ca();
    TlsCase valid = tls_fetch({.tls = ca.localhost()}, "localhost");
    EXPECT_EQ(valid.error, "");
    ASSERT_EQ(valid.hellos.size(), 1u);
    EXPECT_EQ(valid.hellos[0].server_name, "localhost");
    EXPECT_EQ(valid.hellos[0].alpn, std::vector<std::string>{"http/1.1"});

    // One TLS connection carries successive requests.
    TestServer reused(test::ServerOptions{.tls = ca.localhost()});
    reused.status("/ok", 200);
    ClientConfig config = quick_config();
    run_fresh([&]() -> asio::awaitable<void> {
        ConnectionSlot slot;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ((co_await fetch(slot, reused.url("/ok", "localhost"), config)).status, 200u);
    });
    EXPECT_EQ(reused.connections_accepted(), 1u);

    TlsCase ip = tls_fetch({.tls = ca.ip_only()}, "127.0.0.1");
    EXPECT_EQ(ip.error, "");
    ASSERT_EQ(ip.hellos.size(), 1u);
    EXPECT_EQ(ip.hellos[0].server_name, "");  // no SNI for an address

    EXPECT_EQ(tls_fetch({.tls = ca.wrong_name()}, "localhost").error,
              "tls: invalid peer certificate: hostname mismatch");
    EXPECT_EQ(tls_fetch({.tls = ca.ip_only()}, "localhost").error, "tls: invalid peer certificate: hostname mismatch");
    EXPECT_EQ(tls_fetch({.tls = ca.expired()}, "localhost").error,
              "tls: invalid peer certificate: certificate has expired");
}

TEST(Tls, BuiltInRootsDoNotTrustTheTestCa) {
    EXPECT_GT(builtin_tls_root_count(), 100u);
    ClientConfig config = quick_config();
    config.runtime = EngineRuntime::create();
    EXPECT_EQ(tls_fetch({.tls = test::shared_test_ca().localhost()}, "localhost", config).error,
              "tls: invalid peer certificate: unable to get local issuer certificate");
}

TEST(Tls, HandshakeFaultsGiveTheirTexts) {
    const auto& ca = test::shared_test_ca();
    EXPECT_EQ(tls_fetch({.tls = ca.localhost(), .tls_fault = test::TlsFault::close_in_handshake}, "localhost").error,
              "tls: tls handshake eof");
    ClientConfig config = quick_config();
    config.connect_timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        tls_fetch({.tls = ca.localhost(), .tls_fault = test::TlsFault::silent_handshake}, "localhost", config).error,
        "timed out waiting for TLS handshake");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
}

}  // namespace
}  // namespace wendaro
