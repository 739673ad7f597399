/*
 * Tests how an offer (a link with an optional file name, referrer, cookie and user agent) becomes
 * a new download request. Header values are filtered and kept in a fixed order, and the second
 * argument decides whether the download starts paused. The fixture's tests then post offers to the
 * bridge's HTTP endpoint with the pairing token. They check the ids returned, the refusals and the
 * resulting list, including the case of a full state volume.
 */
#include "app/offer.hpp"

#include "app/tests/app_fixture.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<HeaderPair>;

TEST(OfferToDownload, HeadersKeepTheirOrderAndOnlySafeValues) {
    struct Case {
        std::optional<std::string> referrer, cookie, user_agent;
        Headers expected;
    };
    // Each case gives referrer, cookie, user agent and the headers expected. A value holding CR or
    // LF is dropped, and so is an empty one; tabs, other control bytes and plain spaces stay. For
    // example, " " as referrer is kept, while "\r\n" as user agent is dropped.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {"https://r/", "a=1", "UA", {{"Referer", "https://r/"}, {"Cookie", "a=1"}, {"User-Agent", "UA"}}},
        {"https://r/\nx", "a=1", "UA", {{"Cookie", "a=1"}, {"User-Agent", "UA"}}},
        {"https://r/", "", "UA", {{"Referer", "https://r/"}, {"User-Agent", "UA"}}},
        {"https://r/", "a=1\r", std::nullopt, {{"Referer", "https://r/"}}},
        {std::nullopt, "a=1", "U\tA\x01 ", {{"Cookie", "a=1"}, {"User-Agent", "U\tA\x01 "}}},
        {" ", std::nullopt, "\r\n", {{"Referer", " "}}},
    };
    for (const auto& c : cases) {
        Offer offer{"http://h/f", std::nullopt, c.referrer, c.cookie, c.user_agent};
        EXPECT_EQ(new_download_from_offer(offer, false).headers, c.expected);
    }
    // With true the request is not paused and keeps the offered file name; folder and checksum
    // stay unset.
    auto request = new_download_from_offer(Offer{"http://h/f", "name.iso", {}, {}, {}}, true);
    EXPECT_EQ(request.urls, std::vector<std::string>{"http://h/f"});
    EXPECT_EQ(request.file_name, "name.iso");
    EXPECT_FALSE(request.dir);
    EXPECT_FALSE(request.checksum);
    EXPECT_FALSE(request.paused);
    EXPECT_TRUE(new_download_from_offer(Offer{"http://h/f", {}, {}, {}, {}}, false).paused);
}

class OfferTest : public test::AppFixture {
protected:
    // The bridge's answer to an offer of `body` with the pairing token, as "STATUS BODY".
    static std::string offer(const AppState& app, const std::string& body) {
        // The request is written by hand, so the exact bytes, token and Content-Length are under
        // the test's control.
        test::RawHttpClient client(app.bridge->port);
        const std::string host = "127.0.0.1:" + std::to_string(app.bridge->port);
        client.send("POST /v1/offer HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + app.token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        auto reply = client.read_response();
        // Nothing is thrown: a missing reply gives the text "no reply", which never equals an
        // expected answer.
        return reply ? std::to_string(reply->status) + " " + reply->body : std::string("no reply");
    }
};

TEST_F(OfferTest, OffersThroughTheBridgeArePausedUnlessAutostartIsOn) {
    auto app = start_ok();
    ASSERT_TRUE(app && app->bridge);
    const auto offer = [&](const std::string& body) { return OfferTest::offer(*app, body); };
    // The referrer ending in a newline does not make the offer fail; it is still added, with id 1.
    EXPECT_EQ(offer(R"({"url":"http://127.0.0.1:1/a.iso","referrer":"http://r/\n","cookie":"c=1"})"),
              R"(200 {"id":1})");
    EXPECT_EQ(call(*app, "set_bridge_autostart", R"({"autostart":true})"), "ok: null");
    EXPECT_EQ(offer(R"({"url":"http://127.0.0.1:1/b.iso"})"), R"(200 {"id":2})");
    // A link the manager refuses comes back as its text, word for word, and adds nothing.
    const std::string refusal = call(*app, "add", R"({"new":{"urls":["http://[::1/c"]}})").substr(5);
    EXPECT_TRUE(refusal.starts_with("http://[::1/c: ")) << refusal;
    EXPECT_EQ(offer(R"({"url":"http://[::1/c"})"), "400 {\"error\":\"" + refusal + "\"}");

    // substr(4) strips the "ok: " prefix.
    auto list = json::parse(call(*app, "list").substr(4));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->elements.size(), 2u);
    EXPECT_EQ(list->elements[0].find("status")->text, "paused");
    EXPECT_NE(list->elements[1].find("status")->text, "paused");  // queued, then running or failed
    // With no folder given, the offer lands in the downloads folder under the state folder.
    EXPECT_EQ(list->elements[0].find("dir")->text, (state_dir() / "downloads").string());
}

TEST_F(OfferTest, AnOfferThatCannotBeSavedIsRefusedAndNothingIsFetched) {
    // A 256 KiB tmpfs over the state folder lets the test fill the disk that holds the state file.
    test::SmallVolume volume(state_dir(), 256 << 10);
    if (!volume.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    // The mounted folder is given owner access again, replacing whatever mode it had.
    fs::permissions(state_dir(), fs::perms::owner_all, fs::perm_options::replace);
    test::TestServer server;
    server.file("/refused.iso", test::FileSpec{.content = test::Content::seeded(10'000, 1)});
    server.file("/kept.iso", test::FileSpec{.content = test::Content::seeded(10'000, 2)});
    auto app = start_ok();
    ASSERT_TRUE(app && app->bridge);
    ASSERT_EQ(call(*app, "set_bridge_autostart", R"({"autostart":true})"), "ok: null");
    // The volume is filled only after start, so saving the offer is the step that meets ENOSPC.
    volume.fill();
    EXPECT_EQ(offer(*app, R"({"url":")" + server.url("/refused.iso") + R"("})"),
              "400 {\"error\":\"could not save " + state_file().string() + ": " + os_error_text(ENOSPC) + "\"}");
    // The refusal leaves the list empty. After space is freed, the next offer still gets id 1, so
    // the refused offer used up no id.
    EXPECT_EQ(call(*app, "list"), "ok: []");
    fs::remove(volume.path() / "filler");
    // Whatever would have started from the refused offer has had the time of a whole download.
    EXPECT_EQ(offer(*app, R"({"url":")" + server.url("/kept.iso") + R"("})"), R"(200 {"id":1})");
    // wait_for gives the index of the first matching event counted from 0, or a negative value if
    // none came. The kept download completing marks the end of the wait.
    ASSERT_GE(log_.wait_for(0,
                            [](const test::PageEvent& e) {
                                return e.name == "wendaro://item" &&
                                       e.payload.find(R"("status":"completed")") != std::string::npos;
                            }),
              0);
    EXPECT_TRUE(server.requests_for("/refused.iso").empty());
    EXPECT_FALSE(fs::exists(state_dir() / "downloads" / "refused.iso"));
}

}  // namespace
}  // namespace wendaro
