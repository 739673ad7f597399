// Small helpers for tests of the engine's HTTP client: coroutines run to their end on a fresh
// context, links parsed or thrown, a runtime of the test's own, and request settings with short
// time-outs.
#pragma once

#include "engine/http.hpp"
#include "engine/request.hpp"
#include "engine/runtime.hpp"
#include "platform/base/url.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_ca.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace wendaro::test {

template <class T>
T run_fresh(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run_coro(io, std::move(task));
}

// The same for a callable that makes the coroutine (a coroutine lambda).
template <class F>
auto run_fresh(F&& make) -> decltype(run_fresh(make())) {
    return run_fresh(make());
}

inline Url link(const std::string& text) { return parse_url(text).value(); }

// A runtime with pools of its own, trusting only the shared test CA.
inline std::shared_ptr<EngineRuntime> test_runtime() {
    return EngineRuntime::create(make_tls_config(shared_test_ca().cert_pem()).value());
}

// Connect in 1 s, response heads in 2 s, on a runtime of its own.
inline ClientConfig quick_config() {
    ClientConfig c;
    c.runtime = test_runtime();
    c.connect_timeout = std::chrono::milliseconds(1000);
    c.header_timeout = std::chrono::milliseconds(2000);
    return c;
}

}  // namespace wendaro::test
