// What every download of one engine shares: the blocking pools and the TLS client
// configuration. The manager makes one when it loads and hands it to every job; a job hands it
// to its probes and connections through its ClientConfig. Tests make their own.
//
// Threads: the pools run blocking work for coroutines on any thread (see BlockingPool); the
// TLS configuration is built once, by the first caller of tls() on any thread (reading the
// built-in roots takes tens of milliseconds, which a program that fetches only plain links
// never spends), and only read after that.
// Ownership: shared by the manager, the jobs and the connections they open; the runtime ends
// with the last of them. Its pools are then joined, after the work already handed to them.
#pragma once

#include "platform/async/blocking_pool.hpp"

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace wendaro {

class EngineRuntime {
public:
    // Name resolution on 4 threads, checksums on 2, so that hashing a large file never holds
    // up the resolution of a host name.
    static constexpr std::size_t resolver_threads = 4;
    static constexpr std::size_t hash_threads = 2;

    // The program's runtime, trusting the built-in roots. Built-in roots that cannot be loaded
    // are a broken build: the program stops when it first needs them.
    static std::shared_ptr<EngineRuntime> create();
    // A runtime with its own TLS client configuration (tests trust their own CA this way).
    static std::shared_ptr<EngineRuntime> create(std::shared_ptr<boost::asio::ssl::context> tls);

    explicit EngineRuntime(std::shared_ptr<boost::asio::ssl::context> tls);
    // A runtime whose TLS configuration `make_tls` builds on first use.
    explicit EngineRuntime(std::function<std::shared_ptr<boost::asio::ssl::context>()> make_tls);
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    // Where host names are resolved.
    BlockingPool& resolver_pool() { return resolver_pool_; }
    // Where finished files are hashed.
    BlockingPool& hash_pool() { return hash_pool_; }
    // TLS 1.2 and 1.3, ALPN "http/1.1", peer verification against the trusted roots.
    const std::shared_ptr<boost::asio::ssl::context>& tls() const;

private:
    // Declared first, so that they outlive the pools' joins.
    mutable std::once_flag tls_once_;
    mutable std::shared_ptr<boost::asio::ssl::context> tls_;
    std::function<std::shared_ptr<boost::asio::ssl::context>()> make_tls_;
    BlockingPool resolver_pool_{resolver_threads};
    BlockingPool hash_pool_{hash_threads};
};

}  // namespace wendaro
