// The HTTP client on real networks built in namespaces: public-looking origins, addresses that
// drop packets, and routes pinned to one interface.
#include "engine/http.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wendaro::test;
using tcp = asio::ip::tcp;

// An address outside every local range, held by the namespace's own loopback.
constexpr const char* public_address = "198.51.100.7";

TEST(RedirectsFromAPublicOrigin, AreRefusedIntoTheLocalNetwork) {
    WENDARO_SKIP_WITHOUT_NETNS();
    NetNamespace ns("redir");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip({"addr", "add", std::string(public_address) + "/32", "dev", "lo"}));
    ns.run([&] {
        TestServer server(ServerOptions{.address = public_address});
        std::string port = std::to_string(server.port());
        const std::vector<std::string> local_targets = {"http://2130706433:" + port + "/ok",
                                                        "http://[::1]:" + port + "/ok",
                                                        "http://[::ffff:127.0.0.1]:" + port + "/ok",
                                                        "http://localhost.:" + port + "/ok",
                                                        "http://10.1.2.3/ok",
                                                        "http://0x7f000001/ok"};
        for (std::size_t i = 0; i < local_targets.size(); ++i)
            server.redirect("/to-local" + std::to_string(i), local_targets[i]);
        server.redirect("/to-public", "/ok");
        server.status("/ok", 200);

        for (std::size_t i = 0; i < local_targets.size(); ++i) {
            run_fresh([&]() -> asio::awaitable<void> {
                ConnectionSlot slot;
                auto sent = co_await send_request(std::nullopt, slot, link(server.url("/to-local" + std::to_string(i))),
                                                  quick_config(), std::nullopt);
                EXPECT_FALSE(sent) << local_targets[i];
                if (!sent) {
                    EXPECT_EQ(sent.error().to_string(), "unexpected response: refused a redirect to a local address");
                }
                EXPECT_NE(slot, nullptr);  // the connection stays in the slot
            });
        }
        auto followed = run_fresh([&]() -> asio::awaitable<Result<SentResponse, EngineError>> {
            ConnectionSlot slot;
            co_return co_await send_request(std::nullopt, slot, link(server.url("/to-public")), quick_config(),
                                            std::nullopt);
        });
        ASSERT_TRUE(followed);
        EXPECT_EQ(followed->response.status, 200u);
        EXPECT_EQ(server.requests_for("/ok").size(), 1u);
    });
}

TEST(TlsOverIpv6, UsesABracketedLiteralAsTheServerName) {
    WENDARO_SKIP_WITHOUT_NETNS();
    NetNamespace ns("tls6");
    ASSERT_TRUE(ns.ok());
    ns.run([&] {
        const TestCa& ca = shared_test_ca();
        TestServer server(ServerOptions{.address = "::1", .tls = ca.issue(LeafSpec{{}, {"::1"}})});
        server.status("/ok", 200);
        ClientConfig config = quick_config();
        EXPECT_EQ(server.url("/ok").substr(0, 14), "https://[::1]:");
        auto sent = run_fresh([&]() -> asio::awaitable<Result<SentResponse, EngineError>> {
            ConnectionSlot slot;
            co_return co_await send_request(std::nullopt, slot, link(server.url("/ok")), config, std::nullopt);
        });
        EXPECT_TRUE(sent && sent->response.status == 200) << (sent ? "" : sent.error().to_string());
        auto hellos = server.tls_hellos();
        EXPECT_EQ(hellos.size(), 1u);
        if (!hellos.empty()) {
            EXPECT_EQ(hellos[0].server_name, "");
        }
    });
}

class RaceOnABed : public ::testing::Test {
protected:
    void SetUp() override {
        WENDARO_SKIP_WITHOUT_NETNS();
        client_ = test::open_bed(bed_, "cli");
        ASSERT_TRUE(client_);
        ASSERT_TRUE(bed_->add_link(*client_, 1, "wda", 100));
        bed_->server().run([&] { server_.emplace(ServerOptions{.address = NetBed::service_v4().to_string()}); });
        server_->status("/ok", 200);
        client_->run([&] {
            auto list = list_interfaces();
            ASSERT_TRUE(list);
            for (const auto& i : *list)
                if (i.name == "wda") binding_ = bind_target_of(i);
        });
        ASSERT_TRUE(binding_);
    }

    void TearDown() override { server_.reset(); }

    struct Raced {
        std::string error;
        std::chrono::milliseconds elapsed{};
    };

    Raced race(std::vector<tcp::endpoint> addresses, std::chrono::milliseconds timeout) {
        Raced out;
        client_->run([&] {
            auto t0 = std::chrono::steady_clock::now();
            out.error = run_fresh([&]() -> asio::awaitable<std::string> {
                auto r = co_await race_connect(binding_, addresses, timeout);
                co_return r ? "" : r.error().to_string();
            });
            out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        });
        return out;
    }

    static tcp::endpoint black_hole(unsigned last) {
        auto bytes = NetBed::black_hole_v4().to_bytes();
        bytes[3] = static_cast<unsigned char>(last);
        return {asio::ip::address_v4(bytes), 80};
    }
    tcp::endpoint service(std::uint16_t port) const { return {NetBed::service_v4(), port}; }

    std::optional<NetBed> bed_;
    NetNamespace* client_ = nullptr;
    std::optional<TestServer> server_;
    std::optional<BindTarget> binding_;
};

TEST_F(RaceOnABed, StartsAnAttemptEvery250msWhileAddressesDropPackets) {
    // The third address answers: it is tried 500 ms after the first.
    Raced third = race({black_hole(1), black_hole(2), service(server_->port())}, 3000ms);
    EXPECT_EQ(third.error, "");
    EXPECT_GE(third.elapsed, 490ms);
    EXPECT_LT(third.elapsed, 1200ms);
    // Nothing answers: attempts at 0, 250 and 500 ms, each ending 1 s after its start.
    Raced none = race({black_hole(1), black_hole(2), black_hole(3)}, 1000ms);
    EXPECT_EQ(none.error, "network: connect timed out");
    EXPECT_GE(none.elapsed, 1480ms);
    EXPECT_LT(none.elapsed, 2500ms);
}

TEST_F(RaceOnABed, StartsTheNextAttemptAtOnceAfterARefusal) {
    Raced r = race({service(9), service(server_->port())}, 3000ms);
    EXPECT_EQ(r.error, "");
    EXPECT_LT(r.elapsed, 200ms);
}

TEST_F(RaceOnABed, SendsRequestsOverAPinnedRoute) {
    std::optional<Result<SentResponse, EngineError>> sent;
    client_->run([&] {
        sent = run_fresh([&]() -> asio::awaitable<Result<SentResponse, EngineError>> {
            ConnectionSlot slot;
            co_return co_await send_request(binding_, slot, link(server_->url("/ok")), quick_config(), std::nullopt);
        });
    });
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->response.status, 200u);
}

}  // namespace
}  // namespace wendaro
