// wendaro-dev url LINK [BASE]: the parsed link as one compact JSON object.
#include "platform/url.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_text.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_url(const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("url");
    Result<Url> base = Url{};
    if (args.size() == 2) {
        base = parse_url(args[1]);
        if (!base) {
            std::cout << json_error(base.error().text) << '\n';
            return 1;
        }
    }
    auto url = parse_url(args[0], args.size() == 2 ? &*base : nullptr);
    if (!url) {
        std::cout << json_error(url.error().text) << '\n';
        return 1;
    }
    std::cout << "{\"href\":" << json_text(url->href()) << ",\"scheme\":" << json_text(url->scheme)
              << ",\"username\":" << json_text(url->username) << ",\"password\":" << json_text(url->password)
              << ",\"host\":" << json_text(url->host_kind == HostKind::none ? std::nullopt
                                                                             : std::optional(url->host))
              << ",\"port\":" << (url->port ? std::to_string(*url->port) : "null") << ",\"path\":"
              << json_text(url->path) << ",\"query\":" << json_text(url->query) << "}\n";
    return 0;
}

WENDARO_DEV_COMMAND("url", "url LINK [BASE]   parse a link (relative to BASE) and print its parts as JSON", run_url);

}  // namespace
}  // namespace wendaro::dev
