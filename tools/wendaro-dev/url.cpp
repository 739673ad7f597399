// wendaro-dev url LINK [BASE]: the parsed link as one compact JSON object.
#include "platform/base/url.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_out.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

// Writes null rather than a string when the part is absent, so an empty part and a missing part
// stay distinct in the JSON.
void optional_text(json::Writer& w, bool present, const std::string& text) {
    if (present) w.string(text);
    else w.null();
}

int run_url(const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("url");
    // The default Url is only a placeholder and reaches parse_url only when BASE was given and
    // parsed.
    Result<Url> base = Url{};
    if (args.size() == 2) {
        base = parse_url(args[1]);
        if (!base) return print_error(base.error());
    }
    // Without BASE a null base is passed, so LINK is parsed on its own.
    auto url = parse_url(args[0], args.size() == 2 ? &*base : nullptr);
    if (!url) return print_error(url.error());
    json::Writer w;
    w.begin_object();
    w.key("href").string(url->href());
    w.key("scheme").string(url->scheme);
    w.key("username").string(url->username);
    w.key("password").string(url->password);
    w.key("host");
    optional_text(w, url->host_kind != HostKind::none, url->host);
    w.key("port");
    if (url->port) w.unsigned_integer(*url->port);
    else w.null();
    w.key("path").string(url->path);
    w.key("query");
    // When the query is absent, the "" from value_or is ignored and null is written.
    optional_text(w, url->query.has_value(), url->query.value_or(""));
    w.end_object();
    std::cout << w.text() << '\n';
    return 0;
}

// Registers run_url under the name "url" with its one-line usage text.
WENDARO_DEV_COMMAND("url", "url LINK [BASE]   parse a link (relative to BASE) and print its parts as JSON", run_url);

}  // namespace
}  // namespace wendaro::dev
