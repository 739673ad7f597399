// What every download of one engine shares: the blocking pools and the TLS client
// configuration. The manager makes one when it loads and hands it to every job; a job hands it
// to its probes and connections through its ClientConfig. Tests make their own.
//
// Threads: the pools run blocking work for coroutines on any thread (see BlockingPool); the
// TLS configuration is built once, by the first caller of tls() on any thread (reading the
// trusted roots takes tens of milliseconds, which a program that fetches only plain links
// never spends), and only read after that; a set-up that failed stays failed.
// Ownership: shared by the manager, the jobs and the connections they open; the runtime ends
// with the last of them. Its pools are then joined, after the work already handed to them.
#pragma once

#include "engine/errors.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/base/result.hpp"

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace wendaro {

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// A TLS client configuration (TLS 1.2 and 1.3, ALPN "http/1.1", peer verification) trusting
// only the PEM certificates in `roots_pem`: the program's runtime makes one with the built-in
// roots, tests one with their own CA. Error: Tls, lasting (roots that do not load never will).
Result<TlsConfig, EngineError> make_tls_config(std::string_view roots_pem);
// The same, trusting the system's store as it is at run time (SSL_CERT_FILE and SSL_CERT_DIR
// as OpenSSL's own tools read them; see platform/os/trust_store.hpp), or only the PEM
// certificates in `fallback_pem` when the system has no store.
Result<TlsConfig, EngineError> make_system_tls_config(std::string_view fallback_pem);

class EngineRuntime {
public:
    // Name resolution on 4 threads, checksums on 2, so that hashing a large file never holds
    // up the resolution of a host name.
    static constexpr std::size_t resolver_threads = 4;
    static constexpr std::size_t hash_threads = 2;

    // The program's runtime, trusting the system's store, or the built-in roots when the system
    // has none. Roots that cannot be loaded fail every https connection of the runtime with
    // their error; plain http goes on.
    static std::shared_ptr<EngineRuntime> create();
    // A runtime with its own TLS client configuration (tests trust their own CA this way).
    static std::shared_ptr<EngineRuntime> create(TlsConfig tls);

    explicit EngineRuntime(TlsConfig tls);
    // A runtime whose TLS configuration `make_tls` builds on first use.
    explicit EngineRuntime(std::function<Result<TlsConfig, EngineError>()> make_tls);
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    // Where host names are resolved.
    BlockingPool& resolver_pool() { return resolver_pool_; }
    // Where finished files are hashed.
    BlockingPool& hash_pool() { return hash_pool_; }
    // TLS 1.2 and 1.3, ALPN "http/1.1", peer verification against the trusted roots; or the
    // error its set-up failed with, which every https connection then ends with.
    const Result<TlsConfig, EngineError>& tls() const;

private:
    // Declared first, so that they outlive the pools' joins.
    mutable std::once_flag tls_once_;
    mutable std::optional<Result<TlsConfig, EngineError>> tls_;
    std::function<Result<TlsConfig, EngineError>()> make_tls_;
    BlockingPool resolver_pool_{resolver_threads};
    BlockingPool hash_pool_{hash_threads};
};

}  // namespace wendaro
