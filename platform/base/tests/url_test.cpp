#include "platform/base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendaro {
namespace {

struct Case {
    const char* input;
    const char* base;      // nullptr: no base
    const char* expected;  // the href, or "error: " and the parser's text
};

std::string outcome(const Case& c) {
    Result<Url> base_url = Url{};
    if (c.base) {
        base_url = parse_url(c.base);
        if (!base_url) return "bad base: " + base_url.error().text;
    }
    auto url = parse_url(c.input, c.base ? &*base_url : nullptr);
    return url ? url->href() : "error: " + url.error().text;
}

TEST(ParseUrl, SerialisesAsTheStandardDoes) {
    const Case cases[] = {
        {"http://example.com", nullptr, "http://example.com/"},
        {"  \x01HTTP://EXAMPLE.COM:80/a b/\xC3\xBC?q=1 2#f g \n", nullptr,
         "http://example.com/a%20b/%C3%BC?q=1%202#f%20g"},
        {"http://ex\tam\nple.com/\r", nullptr, "http://example.com/"},
        {"https://example.com:443/", nullptr, "https://example.com/"},
        {"https://example.com:8443/x", nullptr, "https://example.com:8443/x"},
        {"http://a:0080/", nullptr, "http://a/"},
        {"http://a:/", nullptr, "http://a/"},
        {"http://a:0/", nullptr, "http://a:0/"},
        {"http:///x", nullptr, "http://x/"},
        {"http:\\\\x\\y\\z", nullptr, "http://x/y/z"},
        {"HTTP://H/%7Efoo/%zz", nullptr, "http://h/%7Efoo/%zz"},
        {"http://h/{}`\"<>^|", nullptr, "http://h/%7B%7D%60%22%3C%3E%5E|"},
        {"http://h/a?b c'd\"#e`f", nullptr, "http://h/a?b%20c%27d%22#e%60f"},
        {"http://h/\xFF", nullptr, "http://h/%EF%BF%BD"},
        {"http://h/a/./b/../c/%2e%2E/d/.", nullptr, "http://h/a/d/"},
        {"http://h/..", nullptr, "http://h/"},
        {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
        {"http://exa%41mple.com/", nullptr, "http://exaample.com/"},
        // IPv4 in every number form
        {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"http://2130706433/", nullptr, "http://127.0.0.1/"},
        {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
        {"http://127.1/", nullptr, "http://127.0.0.1/"},
        {"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
        {"http://127.0.0x0.1./", nullptr, "http://127.0.0.1/"},
        {"http://192.168.0.257/", nullptr, "error: invalid IPv4 address"},
        {"http://1.2.3.4.5/", nullptr, "error: invalid IPv4 address"},
        {"http://4294967296/", nullptr, "error: invalid IPv4 address"},
        {"http://1.2.3.09/", nullptr, "error: invalid IPv4 address"},
        {"http://foo.0x/", nullptr, "error: invalid IPv4 address"},
        {"http://1.2.3.4x/", nullptr, "http://1.2.3.4x/"},
        // IPv6
        {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
        {"http://[2001:DB8:0:0:0:0:0:1]/", nullptr, "http://[2001:db8::1]/"},
        {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
        {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/"},
        {"http://[1:2:3:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[::1/", nullptr, "error: invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "error: invalid IPv6 address"},
        {"http://[1::2::3]/", nullptr, "error: invalid IPv6 address"},
        {"http://[::1.2.3.256]/", nullptr, "error: invalid IPv6 address"},
        {"http://[g::]/", nullptr, "error: invalid IPv6 address"},
        // international names
        {"http://B\xC3\xBC"
         "cher.example/",
         nullptr, "http://xn--bcher-kva.example/"},
        {"https://xn--bcher-kva.example/", nullptr, "https://xn--bcher-kva.example/"},
        {"http://B\xC3\xBC"
         "cher\xE3\x80\x82"
         "com/",
         nullptr, "http://xn--bcher-kva.com/"},
        {"http://ab--c.\xC3\xBC"
         "-x.com/",
         nullptr, "http://ab--c.xn---x-wka.com/"},
        {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},
        {"http://xn--a.example/", nullptr, "error: invalid international domain name"},
        {"http://%FF.example/", nullptr, "error: invalid international domain name"},
        // host errors
        {"http://ex ample.com/", nullptr, "error: invalid domain character"},
        {"http://exa%mple.com/", nullptr, "error: invalid domain character"},
        {"http://a<b/", nullptr, "error: invalid domain character"},
        {"http://", nullptr, "error: empty host"},
        {"http://user@/", nullptr, "error: empty host"},
        {"http://:80/", nullptr, "error: empty host"},
        {"http://a:b/", nullptr, "error: invalid port number"},
        {"http://a:65536/", nullptr, "error: invalid port number"},
        {"http://a:99999999999999999999/", nullptr, "error: invalid port number"},
        // userinfo
        {"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/"},
        {"http://us@er:p@ss@host/", nullptr, "http://us%40er:p%40ss@host/"},
        {"http://:secret@host/", nullptr, "http://:secret@host/"},
        {"http://user:@host/", nullptr, "http://user@host/"},
        // relative links
        {"", nullptr, "error: relative URL without a base"},
        {"/a", nullptr, "error: relative URL without a base"},
        {"x", "mailto:a@b", "error: relative URL with a cannot-be-a-base base"},
        {"#top", "mailto:a@b", "mailto:a@b#top"},
        {"../b?x", "http://h/d/a", "http://h/b?x"},
        {"//other/p", "http://h/d/a", "http://other/p"},
        {"?q", "http://h/d/a?z#f", "http://h/d/a?q"},
        {"#f2", "http://h/d/a?z#f", "http://h/d/a?z#f2"},
        {"", "http://h/d/a?z#f", "http://h/d/a?z"},
        {"c", "http://u:p@h:81/d/a", "http://u:p@h:81/d/c"},
        {"/x/../y", "https://h:8443/d/a", "https://h:8443/y"},
        {"\\\\h2\\p\\q", "http://h/", "http://h2/p/q"},
        {"https:x", "http://h/d/a", "https://x/"},
        {"http:x", "http://h/d/a", "http://h/d/x"},
        {"https://other.example/z", "http://h/d/a", "https://other.example/z"},
        // other schemes parse far enough to be told apart
        {"ftp://x/", nullptr, "ftp://x/"},
        {"FTP://x:21/", nullptr, "ftp://x/"},
        {"mailto:a@b", nullptr, "mailto:a@b"},
        {"data:text/plain,hi there", nullptr, "data:text/plain,hi there"},
        {"foo://h:9/a b", nullptr, "foo://h:9/a%20b"},
        {"file:///tmp/a", nullptr, "file:///tmp/a"},
        {"file://localhost/C|/a", nullptr, "file:///C:/a"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.input;
}

TEST(ParseUrl, ResolvesFileAndOpaqueLinks) {
    const Case cases[] = {
        {"file:/x", nullptr, "file:///x"},           {"file://h/x", nullptr, "file://h/x"},
        {"file://C:/x", nullptr, "file:///C:/x"},    {"file:a", "file:///C:/d/x", "file:///C:/d/a"},
        {"/b", "file:///C:/d/x", "file:///C:/b"},    {"C|/b", "file:///d/x", "file:///C:/b"},
        {"x", "file:///a/b", "file:///a/x"},         {"?q", "file:///a/b", "file:///a/b?q"},
        {"mailto:a?b#c", nullptr, "mailto:a?b#c"},   {"foo://h?x", nullptr, "foo://h?x"},
        {"foo://h#x", nullptr, "foo://h#x"},         {"foo://", nullptr, "foo://"},
        {"foo:/a/../b", nullptr, "foo:/b"},          {"foo://h/?a'b", nullptr, "foo://h/?a'b"},
        {"http://h/a/..?q", nullptr, "http://h/?q"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.input;
}

TEST(ParseUrl, FillsTheParts) {
    auto url = parse_url("HTTPS://Us%65r:p%40ss@[::1]:8443/a%20b/c?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "Us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host_kind, HostKind::ipv6);
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->host_unbracketed(), "::1");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_EQ(url->path, "/a%20b/c");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");

    auto plain = parse_url("http://h");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host_kind, HostKind::domain);
    EXPECT_EQ(plain->port, std::nullopt);
    EXPECT_EQ(plain->port_or_default(), 80);
    EXPECT_EQ(plain->path, "/");
    EXPECT_EQ(plain->query, std::nullopt);
    EXPECT_EQ(parse_url("https://h")->port_or_default(), 443);
    EXPECT_EQ(parse_url("http://1.2.3.4/")->host_kind, HostKind::ipv4);
    EXPECT_EQ(parse_url("http://h/?")->query, "");

    auto mail = parse_url("mailto:a@b");
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->cannot_be_a_base);
    EXPECT_EQ(mail->host_kind, HostKind::none);
    EXPECT_EQ(mail->path, "a@b");
}

TEST(ParseUrl, ReparsingTheHrefGivesTheSameLink) {
    for (const char* input : {"http://u:p@b\xC3\xBC"
                              "cher.example:81/a%20b/\xC3\xA4?x y#z",
                              "https://[::1]/", "http://0x7f.1/..", "foo://h/a/b", "web+x:/.//p"}) {
        auto first = parse_url(input);
        ASSERT_TRUE(first) << input;
        auto second = parse_url(first->href());
        ASSERT_TRUE(second) << first->href();
        EXPECT_EQ(*first, *second) << input;
    }
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
    EXPECT_EQ(percent_decode("My%20Report.pdf"), "My Report.pdf");
    EXPECT_EQ(percent_decode("%C3%a4"), "\xC3\xA4");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace wendaro
