/*
 * Builds TLS client contexts and the engine runtime that holds one. Each context has TLS 1.2 as
 * its lowest version, verifies the peer and offers ALPN http/1.1, then trusts roots from a PEM
 * string or the system store. A runtime made with a builder runs it once, at the first tls() call,
 * and keeps that result, error included.
 */
#include "engine/runtime.hpp"

#include "engine/tls_roots.hpp"
#include "platform/os/trust_store.hpp"

#include <openssl/ssl.h>

namespace wendaro {

namespace asio = boost::asio;

namespace {

// A client configuration whose store is still empty: a new context never loads the system's
// default paths by itself.
Result<TlsConfig, EngineError> new_client_config() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // SSL_CTX_set_min_proto_version returns 1 on success.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        return EngineError::tls_lasting("default TLS versions");
    ctx->set_verify_mode(asio::ssl::verify_peer);
    // ALPN wire format: each protocol name follows a byte with its length, 8 for "http/1.1".
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike most OpenSSL calls, SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn) != 0)
        return EngineError::tls_lasting("cannot offer http/1.1");
    return ctx;
}

Result<void, EngineError> trust_pem(asio::ssl::context& ctx, std::string_view roots_pem) {
    boost::system::error_code ec;
    ctx.add_certificate_authority(asio::buffer(roots_pem.data(), roots_pem.size()), ec);
    if (ec) return EngineError::tls_lasting("cannot load the trusted roots: " + ec.message());
    return {};
}

}  // namespace

Result<TlsConfig, EngineError> make_tls_config(std::string_view roots_pem) {
    WENDARO_TRY(auto ctx, new_client_config());
    WENDARO_TRYV(trust_pem(*ctx, roots_pem));
    return ctx;
}

Result<TlsConfig, EngineError> make_system_tls_config(std::string_view fallback_pem) {
    WENDARO_TRY(auto ctx, new_client_config());
    // The fallback PEM is loaded only when load_system_trust reports false for the context's
    // store.
    if (!load_system_trust(SSL_CTX_get_cert_store(ctx->native_handle()))) WENDARO_TRYV(trust_pem(*ctx, fallback_pem));
    return ctx;
}

EngineRuntime::EngineRuntime(TlsConfig tls) : tls_(std::move(tls)) {}

EngineRuntime::EngineRuntime(std::function<Result<TlsConfig, EngineError>()> make_tls)
    : make_tls_(std::move(make_tls)) {}

const Result<TlsConfig, EngineError>& EngineRuntime::tls() const {
    // call_once makes concurrent first callers wait for a single build. A runtime given a ready
    // configuration has no builder, and its constructor has already set tls_.
    std::call_once(tls_once_, [this] {
        if (make_tls_) tls_ = make_tls_();
    });
    // tls_ is set here either by that constructor or by the builder.
    return *tls_;
}

std::shared_ptr<EngineRuntime> EngineRuntime::create() {
    return std::make_shared<EngineRuntime>([] { return make_system_tls_config(builtin_tls_roots()); });
}

std::shared_ptr<EngineRuntime> EngineRuntime::create(TlsConfig tls) {
    return std::make_shared<EngineRuntime>(std::move(tls));
}

}  // namespace wendaro
