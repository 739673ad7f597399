#include "engine/runtime.hpp"

#include "engine/http.hpp"
#include "engine/tls_roots.hpp"

#include <cstdio>
#include <cstdlib>

namespace wendaro {

EngineRuntime::EngineRuntime(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}

EngineRuntime::EngineRuntime(std::function<std::shared_ptr<boost::asio::ssl::context>()> make_tls)
    : make_tls_(std::move(make_tls)) {}

const std::shared_ptr<boost::asio::ssl::context>& EngineRuntime::tls() const {
    std::call_once(tls_once_, [this] {
        if (make_tls_) tls_ = make_tls_();
    });
    return tls_;
}

std::shared_ptr<EngineRuntime> EngineRuntime::create() {
    return std::make_shared<EngineRuntime>([] {
        auto tls = make_tls_config(builtin_tls_roots());
        if (!tls) {
            std::fprintf(stderr, "%s\n", tls.error().to_string().c_str());
            std::abort();
        }
        return std::move(*tls);
    });
}

std::shared_ptr<EngineRuntime> EngineRuntime::create(std::shared_ptr<boost::asio::ssl::context> tls) {
    return std::make_shared<EngineRuntime>(std::move(tls));
}

}  // namespace wendaro
