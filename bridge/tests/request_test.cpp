// The bridge's protocol over real loopback connections: every reply of the table, the host,
// origin and authorisation checks, the ping's proof, signed offers and the body limit.
#include "bridge/tests/bridge_fixture.hpp"
#include "platform/base/version.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wendaro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives a live bridge over loopback with hand-built requests and checks the status, body and
// headers of each reply. Each test owns a RunningBridge through the fixture. with_host adds the
// Host header the bridge demands, offer and ping wrap the two endpoints, and sign produces the hex
// HMAC the Wendaro-HMAC scheme carries. Accepted offers go to bridge.offers(), whose queued answer
// sets the id or error in the reply; before any answer is queued, accepted replies here read id 7.
const std::string EXTENSION = "moz-extension://1b2c3d4e-aaaa-4bbb-8ccc-0123456789ab";

// Hex-encodes the HMAC-SHA256 of body under token. With the default TEST_TOKEN the bridge should
// accept the tag, while any other token gives one it must refuse.
std::string sign(std::string_view body, std::string_view token = TEST_TOKEN) {
    auto tag = hmac_sha256(token, body);
    return to_hex(tag);
}

class BridgeRequests : public ::testing::Test {
protected:
    // Headers come in the order Host, then Origin if given, then the caller's extras; Host is
    // whatever bridge.host() reports for the bound socket.
    Headers with_host(Headers more, const std::optional<std::string>& origin = std::nullopt) {
        Headers h{{"Host", bridge.host()}};
        if (origin) h.emplace_back("Origin", *origin);
        h.insert(h.end(), more.begin(), more.end());
        return h;
    }
    // The JSON content type is always appended, since without it the bridge answers 415 before it
    // looks at the offer at all.
    RawResponse offer(const std::string& body, Headers auth, const std::optional<std::string>& origin = std::nullopt) {
        auth.emplace_back("Content-Type", "application/json");
        return bridge.call(make_request("POST", "/v1/offer", with_host(auth, origin), body));
    }
    // A GET with only Host and the caller's extras; target may carry a query such as nonce=....
    RawResponse ping(const std::string& target, Headers more = {}) {
        return bridge.call(make_request("GET", target, with_host(more)));
    }
    // Builds a minimal signed-offer body with a numeric ts in milliseconds; url is pasted in raw,
    // so it must not hold quotes or backslashes.
    std::string signed_body(std::uint64_t ts, std::string_view url = "https://example.test/f") {
        return R"({"url":")" + std::string(url) + R"(","ts":)" + std::to_string(ts) + "}";
    }

    RunningBridge bridge;
};

// Plain bearer authorisation with the fixture's token, which the bridge treats as paired.
const Headers BEARER = {{"Authorization", "Bearer " + TEST_TOKEN}};

// Every reply carries these headers: the origin is echoed and Vary: Origin added only when the
// request brought an allowed Origin, while Cache-Control, the JSON content type and Date are
// present even on the bodiless preflight.
void expect_cors(const RawResponse& r, const std::optional<std::string>& origin, const std::string& what) {
    EXPECT_EQ(r.header("access-control-allow-origin"), origin) << what;
    EXPECT_EQ(r.header("vary"), origin ? std::optional<std::string>("Origin") : std::nullopt) << what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.header("content-type"), "application/json") << what;
    EXPECT_TRUE(r.header("date").has_value()) << what;
}

// Each case runs once without Origin and once with the extension origin, and status and body must
// be the same both times.
TEST_F(BridgeRequests, EveryReplyOfTheTableWithAndWithoutOrigin) {
    struct Case {
        std::string what;
        std::string method;
        std::string target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string reply;
    };
    const std::string ok_offer = R"({"url":"https://example.test/a.iso"})";
    // One byte over the limit, all spaces, so it would not parse as an offer; the 413 can only
    // come from its size.
    const std::string too_big(MAX_OFFER_BODY + 1, ' ');
    const Headers json = {{"Content-Type", "application/json"}};
    auto with = [](Headers a, const Headers& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A valid signature over a body without ts is refused as too old, not as unpaired. A wrong
    // signature gives not paired. A POST to the ping is 404 even with a token.
    const std::vector<Case> cases = {
        {"preflight", "OPTIONS", "/nowhere", {}, "", 204, ""},
        {"ping",
         "GET",
         "/v1/ping",
         {},
         "",
         200,
         R"({"app":"wendaro","paired":false,"proof":null,"version":")" + std::string(app_version) + R"("})"},
        {"unknown path", "GET", "/v2/ping", {}, "", 404, R"({"error":"no such endpoint"})"},
        {"offer by GET", "GET", "/v1/offer", {}, "", 404, R"({"error":"no such endpoint"})"},
        {"ping by POST", "POST", "/v1/ping", BEARER, "", 404, R"({"error":"no such endpoint"})"},
        {"unpaired offer", "POST", "/v1/offer", json, ok_offer, 401, R"({"error":"not paired"})"},
        {"no content type", "POST", "/v1/offer", BEARER, ok_offer, 415, R"({"error":"json only"})"},
        {"text content type", "POST", "/v1/offer", with(BEARER, {{"Content-Type", "text/plain"}}), ok_offer, 415,
         R"({"error":"json only"})"},
        {"body too large", "POST", "/v1/offer", with(BEARER, json), too_big, 413, R"({"error":"request too large"})"},
        {"bad signature", "POST", "/v1/offer", with(json, {{"Authorization", "Wendaro-HMAC " + sign("other")}}),
         ok_offer, 401, R"({"error":"not paired"})"},
        {"signed without ts", "POST", "/v1/offer", with(json, {{"Authorization", "Wendaro-HMAC " + sign(ok_offer)}}),
         ok_offer, 401, R"({"error":"offer too old"})"},
        {"not an offer", "POST", "/v1/offer", with(BEARER, json), "[1]", 400, R"({"error":"not a valid offer"})"},
        {"ftp link", "POST", "/v1/offer", with(BEARER, json), R"({"url":"ftp://example.test/a"})", 400,
         R"({"error":"only http and https links"})"},
        {"accepted", "POST", "/v1/offer", with(BEARER, json), ok_offer, 200, R"({"id":7})"},
    };
    // The empty optional and the extension origin are the two passes over the whole table.
    for (const auto& origin : {std::optional<std::string>{}, std::optional<std::string>{EXTENSION}}) {
        for (const auto& c : cases) {
            const std::string what = c.what + (origin ? " with origin" : " without origin");
            auto r = bridge.call(make_request(c.method, c.target, with_host(c.headers, origin), c.body));
            EXPECT_EQ(r.status, c.status) << what;
            EXPECT_EQ(r.body, c.reply) << what;
            expect_cors(r, origin, what);
        }
    }
    // A queued error from the offer sink comes back as a 400 with its text as the error message.
    bridge.offers().answer(Error{"https://example.test/a.iso: the manager says no"});
    auto refused = offer(ok_offer, BEARER);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"https://example.test/a.iso: the manager says no"})");

    // 18446744073709551615 is the largest uint64; the reply must print it digit for digit, which a
    // double could not hold exactly.
    bridge.offers().answer({boost::system::in_place_value, std::uint64_t{18446744073709551615u}});
    EXPECT_EQ(offer(ok_offer, BEARER).body, R"({"id":18446744073709551615})");
}

// A preflight answers 204 for any path, with no body and no Content-Length. Its CORS headers
// follow the shared ones in a fixed order; Date is dropped from the names first, since its place
// is not pinned.
TEST_F(BridgeRequests, PreflightHeadersComeInTheirOrder) {
    auto r = bridge.call(make_request("OPTIONS", "/does/not/exist", with_host({}, EXTENSION)));
    ASSERT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("content-length").has_value());
    std::vector<std::string> names = r.names();
    std::erase_if(names, [](const std::string& n) { return n == "date" || n == "content-length"; });
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "access-control-allow-origin", "vary",
                                               "access-control-allow-methods", "access-control-allow-headers",
                                               "access-control-max-age"}));
    EXPECT_EQ(r.header("access-control-allow-origin"), EXTENSION);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST");
    EXPECT_EQ(r.header("access-control-allow-headers"), "authorization, content-type");
    // Lets the browser reuse this preflight for 600 seconds.
    EXPECT_EQ(r.header("access-control-max-age"), "600");
}

TEST_F(BridgeRequests, HostMustNameTheBoundPort) {
    const std::string port = std::to_string(bridge.port());
    // Any port other than the bound one will do: one below it, or 2 if the bridge was given port
    // 1.
    const std::string other = std::to_string(bridge.port() == 1 ? 2 : bridge.port() - 1);
    struct Case {
        std::optional<std::string> host;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},
        {"LOCALHOST:" + port, 403}, {"localhost", 403},
        {"127.0.0.1", 403},         {"127.0.0.1:" + other, 403},
        {std::nullopt, 403},        {"127.0.0.1:" + port + " x", 403},
    };
    for (const auto& c : cases) {
        for (const std::string method : {"GET", "OPTIONS"}) {
            Headers h;
            if (c.host) h.emplace_back("Host", *c.host);
            h.emplace_back("Origin", EXTENSION);
            auto r = bridge.call(make_request(method, "/v1/ping", h));
            const std::string what = method + " with host " + c.host.value_or("(none)");
            // An accepted OPTIONS is a preflight and answers 204 instead of 200.
            EXPECT_EQ(r.status, c.status == 200 && method == "OPTIONS" ? 204u : c.status) << what;
            // A wrong host is refused before CORS headers are added, so even an allowed Origin
            // gets no echo.
            if (c.status == 403) {
                EXPECT_EQ(r.body, R"({"error":"wrong host"})") << what;
                EXPECT_FALSE(r.header("access-control-allow-origin").has_value()) << what;
                EXPECT_FALSE(r.header("vary").has_value()) << what;
            }
        }
    }
}

// Only a lowercase extension scheme with a well-formed id and nothing after it is served. The
// cases accept a 32-letter chrome id and refuse an empty id, a shorter id with a trailing slash,
// an upper-case scheme, an underscore, null and a web origin.
TEST_F(BridgeRequests, OnlyExtensionOriginsAreServed) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {EXTENSION, true},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
        {"chrome-extension://abcdefghijklmnop/", false},
        {"chrome-extension://", false},
        {"moz-extension://", false},
        {"null", false},
        {"http://127.0.0.1:8080", false},
        {"CHROME-EXTENSION://abc", false},
        {"chrome-extension://ab_c", false},
    };
    for (const auto& c : cases) {
        auto r = bridge.call(make_request("GET", "/v1/ping", with_host({}, c.origin)));
        if (c.allowed) {
            EXPECT_EQ(r.status, 200) << c.origin;
            expect_cors(r, c.origin, c.origin);
        } else {
            EXPECT_EQ(r.status, 403) << c.origin;
            EXPECT_EQ(r.body, R"({"error":"origin not allowed"})") << c.origin;
            EXPECT_FALSE(r.header("access-control-allow-origin").has_value()) << c.origin;
        }
    }
    // An empty Origin is present and refused; a value that is not header text counts as none.
    EXPECT_EQ(bridge.call(make_request("GET", "/v1/ping", with_host({{"Origin", ""}}))).status, 403);
    // A non-ASCII Origin value is treated as absent: the ping is served, but no origin is echoed
    // back.
    auto odd = bridge.call(make_request("GET", "/v1/ping", with_host({{"Origin", "moz-extension://\xC3\xA9"}})));
    EXPECT_EQ(odd.status, 200);
    EXPECT_FALSE(odd.header("access-control-allow-origin").has_value());
}

// Compares the proof with the openssl command line's HMAC of the same nonce under the token. It
// runs at the shortest (16) and longest (128) accepted nonce lengths; the short nonce mixes letter
// cases.
TEST_F(BridgeRequests, PingProofMatchesAnIndependentHmac) {
    TempDir dir;
    const std::string nonce16 = "0123456789abcDEF";
    const std::string nonce128(128, 'e');
    for (const auto& nonce : {nonce16, nonce128}) {
        auto r = ping("/v1/ping?nonce=" + nonce);
        ASSERT_EQ(r.status, 200);
        write_file(dir / "nonce", nonce);
        auto openssl = run_command({"openssl", "dgst", "-sha256", "-hmac", TEST_TOKEN, (dir / "nonce").string()});
        // run_command reports -1 when the program could not be started; the test is then skipped
        // rather than failed.
        if (openssl.status == -1) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_EQ(openssl.status, 0) << openssl.output;
        // "HMAC-SHA2-256(FILE)= <hex>" or "HMAC-SHA256(FILE)= <hex>", depending on the version.
        auto eq = openssl.output.rfind("= ");
        ASSERT_NE(eq, std::string::npos) << openssl.output;
        // The 64 characters after the last "= " are the hex tag; the trailing newline of openssl's
        // output is cut off.
        const std::string expected = openssl.output.substr(eq + 2, 64);
        EXPECT_EQ(r.body, R"({"app":"wendaro","paired":false,"proof":")" + expected + R"(","version":")" +
                              std::string(app_version) + R"("})");
    }
}

// A nonce must be 16 to 128 hex characters, and only the first parameter named exactly nonce
// counts. A bad first one gives a null proof even if a later one is good. A percent-encoded "=" is
// not decoded, and a bare "nonce" without a value is skipped.
TEST_F(BridgeRequests, NonceRulesDecideWhetherThereIsAProof) {
    const std::string good(16, 'a');
    struct Case {
        std::string query;
        std::optional<std::string> nonce;
    };
    const std::vector<Case> cases = {
        {"nonce=" + std::string(15, 'a'), std::nullopt},
        {"nonce=" + std::string(129, 'a'), std::nullopt},
        {"nonce=" + std::string(15, 'a') + "g", std::nullopt},
        {"nonce=" + good, good},
        {"x=1&nonce=" + good, good},
        {"nonce&nonce=" + good, good},  // shorter than six bytes: skipped
        {"nonce=zz&nonce=" + good, std::nullopt},
        {"nonce=" + good + "&nonce=zz", good},
        {"nonce%3D" + good, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = ping("/v1/ping?" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        std::string proof = c.nonce ? "\"" + sign_nonce(TEST_TOKEN, *c.nonce) + "\"" : "null";
        EXPECT_NE(r.body.find("\"proof\":" + proof), std::string::npos) << c.query << " -> " << r.body;
    }
    // The proof signs the nonce text as sent, so changing its letter case changes the proof.
    EXPECT_NE(sign_nonce(TEST_TOKEN, "abcdefabcdefabcd"), sign_nonce(TEST_TOKEN, "ABCDEFABCDEFABCD"));
}

// paired is true only for the case-exact "Bearer" scheme with the token matching after white space
// is trimmed. A Wendaro-HMAC header over the empty ping body does not mark the ping paired.
TEST_F(BridgeRequests, PingTellsWhetherTheBearerTokenMatched) {
    struct Case {
        std::optional<std::string> authorization;
        bool paired;
    };
    std::string upper = TEST_TOKEN;
    // Upper-casing the token must break the match, so the comparison is case-exact.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<Case> cases = {
        {"Bearer " + TEST_TOKEN, true},  {"Bearer \t " + TEST_TOKEN + "  ", true},  {"Bearer " + upper, false},
        {"bearer " + TEST_TOKEN, false}, {"Bearer " + TEST_TOKEN.substr(1), false}, {"Wendaro-HMAC " + sign(""), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        Headers h;
        if (c.authorization) h.emplace_back("Authorization", *c.authorization);
        auto r = ping("/v1/ping", h);
        EXPECT_NE(r.body.find(c.paired ? "\"paired\":true" : "\"paired\":false"), std::string::npos)
            << c.authorization.value_or("(none)");
    }
}

// The path is compared byte for byte, with no percent-decoding and no trailing-slash tolerance,
// and any query is ignored; a lowercase method name is not GET.
TEST_F(BridgeRequests, PingPathIsMatchedExactly) {
    EXPECT_EQ(ping("/v1/ping/").status, 404);
    EXPECT_EQ(ping("/v1/Ping").status, 404);
    EXPECT_EQ(ping("/V1/ping").status, 404);
    EXPECT_EQ(ping("/v1/ping?").status, 200);
    EXPECT_EQ(ping("/v1/ping?anything=else").status, 200);
    EXPECT_EQ(ping("/v1/%70ing").status, 404);
    EXPECT_EQ(bridge.call(make_request("get", "/v1/ping", with_host({}))).status, 404);
}

// ts must be a plain non-negative integer within 120000 ms of the bridge's clock, inclusive at
// both ends. Fractions, exponents, strings, negatives, values past uint64 and array bodies without
// ts all give "offer too old".
TEST_F(BridgeRequests, SignedOfferMustBeFreshWithinTwoMinutes) {
    // The fixture's clock starts at START_MS, so now is the bridge's present until set_now moves
    // it.
    const std::uint64_t now = RunningBridge::START_MS;
    struct Case {
        std::string body;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {signed_body(now), 200},
        {signed_body(now - 120'000), 200},
        {signed_body(now + 120'000), 200},
        {signed_body(now - 120'001), 401},
        {signed_body(now + 120'001), 401},
        {R"({"url":"https://example.test/f","ts":)" + std::to_string(now) + ".0}", 401},
        {R"({"url":"https://example.test/f","ts":)" + std::to_string(now / 1000) + "e3}", 401},
        {R"({"url":"https://example.test/f","ts":-5})", 401},
        {R"({"url":"https://example.test/f","ts":")" + std::to_string(now) + "\"}", 401},
        {R"(["https://example.test/f"])", 401},
        {R"({"url":"https://example.test/f","ts":18446744073709551616})", 401},
    };
    for (const auto& c : cases) {
        auto r = offer(c.body, {{"Authorization", "Wendaro-HMAC " + sign(c.body)}});
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"offer too old"})") << c.body;
        }
    }
    // The clock moves: the same signed body is fresh, then stale.
    const std::string body = signed_body(now);
    // Exactly 120000 ms after ts the body is still fresh; a tab after the tag is trimmed away.
    bridge.set_now(now + 120'000);
    EXPECT_EQ(offer(body, {{"Authorization", "Wendaro-HMAC " + sign(body) + "\t"}}).status, 200);
    // One millisecond later the identical body and signature are refused.
    bridge.set_now(now + 120'001);
    EXPECT_EQ(offer(body, {{"Authorization", "Wendaro-HMAC " + sign(body)}}).status, 401);
}

// The tag must be 64 hex digits of the HMAC over the body bytes as sent, in either letter case,
// with surrounding white space trimmed. Re-spaced JSON, a short or long tag, a 0x prefix, a tag
// made with another key, an empty tag and a lowercase scheme name all give "not paired".
TEST_F(BridgeRequests, SignatureCoversTheExactBytes) {
    const std::string body = signed_body(RunningBridge::START_MS);
    const std::string respaced =
        R"({ "url": "https://example.test/f", "ts": )" + std::to_string(RunningBridge::START_MS) + "}";
    std::string upper = sign(body);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string authorization;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"Wendaro-HMAC " + sign(body), 200},
        {"Wendaro-HMAC " + upper, 200},
        {"Wendaro-HMAC  " + sign(body) + " ", 200},
        {"Wendaro-HMAC " + sign(respaced), 401},
        {"Wendaro-HMAC " + sign(body).substr(0, 62), 401},
        {"Wendaro-HMAC " + sign(body) + "00", 401},
        {"Wendaro-HMAC " + sign(body).substr(1), 401},
        {"Wendaro-HMAC 0x" + sign(body).substr(2), 401},
        {"Wendaro-HMAC " + sign(body, "0123456789abcdef0123456789abcdef0123456789abcdeF"), 401},
        {"Wendaro-HMAC ", 401},
        {"wendaro-hmac " + sign(body), 401},
    };
    for (const auto& c : cases) {
        auto r = offer(body, {{"Authorization", c.authorization}});
        EXPECT_EQ(r.status, c.status) << c.authorization;
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"not paired"})") << c.authorization;
        }
    }
    // Two non-hex bytes in place of the first two digits keep the length at 64 bytes but must
    // still fail.
    EXPECT_FALSE(verify_signature(TEST_TOKEN, body, "\xC3\xA9" + sign(body).substr(2)));
}

// Exactly MAX_OFFER_BODY bytes are accepted and one more gives 413, whether the length comes from
// Content-Length or from chunks.
TEST_F(BridgeRequests, BodyLimitIsExactAndCheckedBeforeTheSignature) {
    const std::string head = R"({"url":"https://example.test/big","pad":")";
    const std::string tail = "\"}";
    // The 'p' padding keeps the JSON valid while bringing the whole body to exactly MAX_OFFER_BODY
    // bytes.
    const std::string at_limit = head + std::string(MAX_OFFER_BODY - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(at_limit.size(), MAX_OFFER_BODY);
    EXPECT_EQ(offer(at_limit, BEARER).status, 200);
    const std::string over = head + std::string(MAX_OFFER_BODY + 1 - head.size() - tail.size(), 'p') + tail;
    EXPECT_EQ(offer(over, BEARER).body, R"({"error":"request too large"})");

    // Chunked bodies are counted as their pieces arrive.
    const std::string chunked_head = "POST /v1/offer HTTP/1.1\r\nHost: " + bridge.host() +
                                     "\r\nAuthorization: Bearer " + TEST_TOKEN +
                                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Formats one chunk as its size in hex, CRLF, the data and CRLF. The 20-byte buffer fits 16
    // hex digits, CRLF and the terminator.
    auto chunk = [](std::string_view data) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + std::string(data) + "\r\n";
    };
    // The body is split into two chunks, so the limit must apply to their sum, not to each piece.
    EXPECT_EQ(bridge.call(chunked_head + chunk(at_limit.substr(0, 40000)) + chunk(at_limit.substr(40000)) + "0\r\n\r\n")
                  .status,
              200);
    EXPECT_EQ(bridge.call(chunked_head + chunk(over.substr(0, 40000)) + chunk(over.substr(40000)) + "0\r\n\r\n").status,
              413);

    // Trailers are read and ignored; the signed head stays as it was.
    const std::string signed_offer = signed_body(RunningBridge::START_MS);
    std::string trailers;
    // 150 trailer lines of about 50 bytes each; the signature is still checked against the
    // Authorization header from the request head.
    for (int i = 0; i < 150; ++i) trailers += "X-T" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
    EXPECT_EQ(
        bridge
            .call("POST /v1/offer HTTP/1.1\r\nHost: " + bridge.host() + "\r\nAuthorization: Wendaro-HMAC " +
                  sign(signed_offer) + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk(signed_offer) + "0\r\n" + trailers + "\r\n")
            .status,
        200);

    // A client that waits for "100 Continue" gets it before sending its body.
    {
        // A raw client can stop after the headers and read the interim 100 reply before it sends
        // the body.
        RawHttpClient client(bridge.port());
        ASSERT_TRUE(client.send("POST /v1/offer HTTP/1.1\r\nHost: " + bridge.host() + "\r\nAuthorization: Bearer " +
                                TEST_TOKEN + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" +
                                "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n"));
        auto interim = client.read_response();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(client.send(at_limit));
        EXPECT_EQ(client.read_response().value().status, 200);
    }

    // A signed body over the limit is refused before its signature is looked at.
    EXPECT_EQ(offer(over, {{"Authorization", "Wendaro-HMAC " + std::string(64, '0')}}).status, 413);
    // Without a matching token the body is never read, however long it says it is.
    auto unpaired = bridge.call(make_request(
        "POST", "/v1/offer", with_host({{"Authorization", "Bearer wrong"}, {"Content-Type", "application/json"}}), "",
        std::size_t{1} << 40));
    // make_request declares a body of 2^40 bytes but sends none; the 401 comes from the headers
    // alone.
    EXPECT_EQ(unpaired.status, 401);
    EXPECT_EQ(unpaired.body, R"({"error":"not paired"})");
    // The declared body was never read, so the connection cannot carry another request and is
    // closed.
    EXPECT_EQ(unpaired.header("connection"), "close");
}

TEST_F(BridgeRequests, OfferBodiesAreReadByTheOfferRules) {
    struct Case {
        std::string body;
        std::string reply;
    };
    const std::string invalid = R"({"error":"not a valid offer"})";
    const std::string scheme = R"({"error":"only http and https links"})";
    const std::vector<Case> cases = {
        {R"({"url":null})", invalid},
        {R"({"url":"http://a.test/1","url":"http://a.test/2"})", invalid},
        {R"({"url":"http://a.test/","file_name":5})", invalid},
        {"", invalid},
        {R"({"url":"http://a.test/"} x)", invalid},
        {R"({})", scheme},
        {R"({"url":"ftp://a.test/"})", scheme},
        {R"({"url":"http:/a.test/"})", scheme},
        {R"({"url":" http://a.test/"})", scheme},
        {R"({"url":"HtTpS://a.test/Case"})", R"({"id":7})"},
        {" \t\r\n{\"url\":\"http://a.test/\",\"ts\":\"ignored\",\"file_name\":null}\n", R"({"id":7})"},
        {R"(["http://a.test/arr","name.bin",null,"c=1","agent"])", R"({"id":7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(offer(c.body, BEARER).body, c.reply) << c.body;
    // Refused bodies never reach the sink, so only the three accepted ones are recorded, in
    // arrival order.
    auto got = bridge.offers().offers();
    ASSERT_EQ(got.size(), 3u);
    // The url is stored with the letter case it was sent in.
    EXPECT_EQ(got[0].url, "HtTpS://a.test/Case");
    EXPECT_EQ(got[1], (Offer{"http://a.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(got[2], (Offer{"http://a.test/arr", "name.bin", std::nullopt, "c=1", "agent"}));

    // The media type may carry parameters and any letter case.
    auto r = bridge.call(make_request(
        "POST", "/v1/offer",
        with_host({{"Authorization", "Bearer " + TEST_TOKEN}, {"Content-Type", "Application/JSON; charset=utf-8"}}),
        R"({"url":"http://a.test/"})"));
    // Content-Type is matched on the media type alone, ignoring letter case and parameters.
    EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace wendaro::test
