#include "engine/runtime.hpp"

#include "engine/http.hpp"
#include "engine/tls_roots.hpp"

#include <cstdio>
#include <cstdlib>

namespace wendaro {

EngineRuntime::EngineRuntime(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}

std::shared_ptr<EngineRuntime> EngineRuntime::create() {
    auto tls = make_tls_config(builtin_tls_roots());
    if (!tls) {
        std::fprintf(stderr, "%s\n", tls.error().to_string().c_str());
        std::abort();
    }
    return create(std::move(*tls));
}

std::shared_ptr<EngineRuntime> EngineRuntime::create(std::shared_ptr<boost::asio::ssl::context> tls) {
    return std::make_shared<EngineRuntime>(std::move(tls));
}

}  // namespace wendaro
