// A few threads for work that blocks: hashing a finished file, getaddrinfo. run(f) runs f on
// one of them while the calling coroutine is suspended, then resumes the coroutine on its own
// executor (its strand), never on a pool thread.
//
// Threads: run() may be called from any coroutine on the runtime. The pool joins its threads
// when destroyed, after the work already handed to it has finished; it must outlive every
// coroutine suspended in run(). A run() is not cancellable: f runs to its end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wendaro {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 4);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
        using R = std::invoke_result_t<F&>;
        using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
        auto executor = co_await boost::asio::this_coro::executor;
        Slot out{};
        std::exception_ptr thrown;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [&](auto handler) {
                auto home = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
                boost::asio::post(pool_, [&, home, handler = std::move(handler)]() mutable {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            f();
                        } else {
                            out.emplace(f());
                        }
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    boost::asio::post(home, std::move(handler));
                });
            },
            boost::asio::use_awaitable);
        if (thrown) std::rethrow_exception(thrown);
        if constexpr (!std::is_void_v<R>) co_return std::move(*out);
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace wendaro
