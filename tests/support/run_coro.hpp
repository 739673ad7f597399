// Runs coroutines to their end in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wendaro::test {

// Spawns `task` on `ctx`, runs `ctx` until it has no work left and returns the task's result
// (rethrowing what it threw).
template <class T>
T run_coro(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    std::exception_ptr thrown;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { thrown = e; });
        ctx.restart();
        ctx.run();
        if (thrown) std::rethrow_exception(thrown);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
            thrown = e;
            if (!e) out.emplace(std::move(v));
        });
        ctx.restart();
        ctx.run();
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*out);
    }
}

}  // namespace wendaro::test
