#include "engine/spares.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using test::link;
using test::quick_config;

// What one waiter got, once it got it.
struct Got {
    bool done = false;
    bool connection = false;
};

asio::awaitable<void> wait_into(std::shared_ptr<SparePool> pool, std::optional<BindTarget> binding, Got& got) {
    ConnectionSlot c = co_await pool->take_waiting(std::move(binding));
    got.done = true;
    got.connection = c != nullptr;
}

// Workers that ask before the connections opened ahead over their route are open get them,
// one each; asking over another route, or once they are all taken, gets none at once.
TEST(SparePool, WaitersGetTheConnectionsStillOpeningOverTheirRoute) {
    test::TestServer server;
    asio::io_context io;
    auto pool = std::make_shared<SparePool>();
    const BindTarget other{"elsewhere", 99, std::nullopt, std::nullopt};
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, open_spare(pool, std::nullopt, link(server.url("/")), quick_config()), asio::detached);
    Got first, second, third, elsewhere;
    asio::co_spawn(io, wait_into(pool, std::nullopt, first), asio::detached);
    asio::co_spawn(io, wait_into(pool, std::nullopt, second), asio::detached);
    asio::co_spawn(io, wait_into(pool, other, elsewhere), asio::detached);
    io.run();
    EXPECT_TRUE(first.done && first.connection);
    EXPECT_TRUE(second.done && second.connection);
    EXPECT_TRUE(elsewhere.done);
    EXPECT_FALSE(elsewhere.connection);
    EXPECT_EQ(pool->opening(std::nullopt), 0u);

    io.restart();
    asio::co_spawn(io, wait_into(pool, std::nullopt, third), asio::detached);
    io.run();
    EXPECT_TRUE(third.done);
    EXPECT_FALSE(third.connection);
}

// When every connection being opened fails, every waiter goes on without one (and opens its
// own), however many wait; a pool that was closed keeps nothing that opens later.
TEST(SparePool, FailedOpeningsReleaseEveryWaiterAndAClosedPoolKeepsNothing) {
    asio::io_context io;
    auto pool = std::make_shared<SparePool>();
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, open_spare(pool, std::nullopt, link("http://127.0.0.1:1/f"), quick_config()),
                       asio::detached);
    Got waiters[3];
    for (Got& g : waiters) asio::co_spawn(io, wait_into(pool, std::nullopt, g), asio::detached);
    io.run();
    for (const Got& g : waiters) {
        EXPECT_TRUE(g.done) << "a waiter was left waiting";
        EXPECT_FALSE(g.connection);
    }

    test::TestServer server;
    io.restart();
    asio::co_spawn(io, open_spare(pool, std::nullopt, link(server.url("/")), quick_config()), asio::detached);
    pool->close();
    io.run();
    EXPECT_EQ(pool->size(), 0u);
}

}  // namespace
}  // namespace wendaro
