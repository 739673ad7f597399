#include "engine/request.hpp"

#include "platform/base/version.hpp"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace wendaro {
namespace {

Url url(std::string_view text) { return parse_url(text).value(); }

std::string wire(const HttpRequest& req) {
    std::ostringstream out;
    out << req;
    return out.str();
}

std::vector<std::pair<std::string, std::string>> fields(const HttpRequest& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : req) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

const std::string* find(const HttpRequest& req, std::string_view name) {
    static std::string value;
    auto it = req.find(name);
    if (it == req.end()) return nullptr;
    value = std::string(it->value());
    return &value;
}

TEST(BuildRequest, GoldenWireBytes) {
    ClientConfig config;
    config.headers = {{"x-trace", "1"}};
    auto req = build_request(url("http://ann:s%20cret@example.com/d/file.bin?v=2#frag"), config,
                             RangeSpec{100, 199, "\"abc\""}, true);
    ASSERT_TRUE(req);
    EXPECT_EQ(wire(*req),
              "GET /d/file.bin?v=2 HTTP/1.1\r\n"
              "host: example.com\r\n"
              "accept: */*\r\n"
              "accept-encoding: identity\r\n"
              "user-agent: Wendaro/" +
                  std::string(app_version) +
                  "\r\n"
                  "authorization: Basic YW5uOnMgY3JldA==\r\n"  // ann:s cret, the escape undone
                  "x-trace: 1\r\n"
                  "range: bytes=100-199\r\n"
                  "if-range: \"abc\"\r\n"
                  "\r\n");
}

TEST(BuildRequest, TargetsAndHostValues) {
    struct Case {
        const char* link;
        const char* target;
        const char* host;
    };
    const Case cases[] = {
        {"http://example.com:80/a?b#c", "/a?b", "example.com"},
        {"https://example.com:8443/", "/", "example.com:8443"},
        {"http://[::1]:8080/x", "/x", "[::1]:8080"},
        {"http://example.com/a?", "/a?", "example.com"},
        {"https://example.com:443/p", "/p", "example.com"},
    };
    for (const auto& c : cases) {
        auto req = build_request(url(c.link), ClientConfig{}, std::nullopt, true);
        ASSERT_TRUE(req) << c.link;
        EXPECT_EQ(std::string(req->target()), c.target) << c.link;
        EXPECT_EQ(*find(*req, "host"), c.host) << c.link;
        EXPECT_EQ(find(*req, "range"), nullptr);
    }
    auto ftp = build_request(url("ftp://example.com/f"), ClientConfig{}, std::nullopt, true);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().to_string(), "invalid url: unsupported scheme ftp");
}

TEST(BuildRequest, UserHeadersReplaceBuiltInOnesInPlace) {
    ClientConfig config;
    config.headers = {{"User-Agent", "Mine/2"},
                      {"Range", "bytes=0-"},
                      {"host", "evil"},
                      {"accept-encoding", "gzip"},
                      {"Accept", "text/plain"},
                      {"x-a", "1"},
                      {"x-a", "2"},
                      {"bad name", "v"},
                      {"x-lf", "a\nb"},
                      {"x-utf8", "caf\xc3\xa9"}};
    auto req = build_request(url("http://example.com/"), config, RangeSpec{1048576, std::nullopt, std::nullopt}, true);
    ASSERT_TRUE(req);
    EXPECT_EQ(fields(*req), (std::vector<std::pair<std::string, std::string>>{
                                {"host", "example.com"},
                                {"accept", "text/plain"},
                                {"accept-encoding", "identity"},
                                {"user-agent", "Mine/2"},
                                {"x-a", "2"},
                                {"x-utf8", "caf\xc3\xa9"},
                                {"range", "bytes=1048576-"},
                            }));
}

TEST(BuildRequest, CredentialsOnlyWhenAllowed) {
    ClientConfig config;
    config.headers = {{"Cookie", "c=1"}, {"Proxy-Authorization", "Basic cHg="}, {"x-other", "1"}};
    auto without = build_request(url("http://u:p@example.com/"), config, std::nullopt, false);
    ASSERT_TRUE(without);
    EXPECT_EQ(find(*without, "authorization"), nullptr);
    EXPECT_EQ(find(*without, "cookie"), nullptr);
    EXPECT_EQ(find(*without, "proxy-authorization"), nullptr);
    EXPECT_NE(find(*without, "x-other"), nullptr);

    auto with = build_request(url("http://u:p@example.com/"), config, std::nullopt, true);
    EXPECT_EQ(*find(*with, "authorization"), "Basic dTpw");
    EXPECT_EQ(*find(*with, "cookie"), "c=1");
    EXPECT_EQ(*find(*with, "proxy-authorization"), "Basic cHg=");

    config.headers = {{"Authorization", "Bearer t"}};
    EXPECT_EQ(*find(*build_request(url("http://u:p@example.com/"), config, std::nullopt, true), "authorization"),
              "Bearer t");
    // A user name without a password, and a password without a user name.
    EXPECT_EQ(*find(*build_request(url("http://u@example.com/"), ClientConfig{}, std::nullopt, true), "authorization"),
              "Basic dTo=");
    EXPECT_EQ(find(*build_request(url("http://:p@example.com/"), ClientConfig{}, std::nullopt, true), "authorization"),
              nullptr);
    // Escapes in the link are undone: the server checks the password itself.
    EXPECT_EQ(
        *find(*build_request(url("http://u:p%40ss@example.com/"), ClientConfig{}, std::nullopt, true), "authorization"),
        "Basic dTpwQHNz");
}

TEST(BuildRequest, RangesAndValidators) {
    auto zero = build_request(url("http://e.com/"), ClientConfig{}, RangeSpec{0, 0, std::nullopt}, true);
    EXPECT_EQ(*find(*zero, "range"), "bytes=0-0");
    EXPECT_EQ(find(*zero, "if-range"), nullptr);
    auto bad_validator = build_request(url("http://e.com/"), ClientConfig{}, RangeSpec{5, 9, "x\ny"}, true);
    EXPECT_EQ(*find(*bad_validator, "range"), "bytes=5-9");
    EXPECT_EQ(find(*bad_validator, "if-range"), nullptr);
    ClientConfig bad_agent;
    bad_agent.user_agent = "a\rb";
    EXPECT_EQ(find(*build_request(url("http://e.com/"), bad_agent, std::nullopt, true), "user-agent"), nullptr);
    bad_agent.user_agent = "";
    EXPECT_EQ(*find(*build_request(url("http://e.com/"), bad_agent, std::nullopt, true), "user-agent"), "");
}

TEST(IsLocalHost, JudgesTheParsedHost) {
    for (const char* local :
         {"http://LOCALHOST./", "http://a.localhost/", "http://127.9.9.9/", "http://0.0.0.0/", "http://172.31.255.255/",
          "http://[fe80::1]/", "http://2130706433/", "http://0x7f.1/", "http://[::ffff:127.0.0.1]/", "http://[::1]/",
          "http://[::]/", "http://[fd00::5]/", "http://10.1.2.3/", "http://169.254.1.1/", "http://192.168.4.4/"})
        EXPECT_TRUE(is_local_host(url(local))) << local;
    for (const char* remote :
         {"http://localhost.example/", "http://172.32.0.1/", "http://0.1.2.3/", "http://[2001:db8::1]/",
          "http://example.com/", "http://[::ffff:8.8.8.8]/", "http://.../"})
        EXPECT_FALSE(is_local_host(url(remote))) << remote;
}

}  // namespace
}  // namespace wendaro
