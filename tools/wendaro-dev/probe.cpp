// wendaro-dev probe URL [--via IFNAME] [--header 'Name: value']...: probes a link over the
// chosen route and prints the ProbeInfo as one compact JSON object, or {"error": text} with
// exit code 1.
#include "engine/probe.hpp"
#include "engine/runtime.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_out.hpp"
#include "tools/wendaro-dev/via.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>

namespace wendaro::dev {
namespace {

// Writes the string, or JSON null when there is none.
void text_or_null(json::Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

// Writes the keys in this fixed order. size, etag, last_modified, file_name and checksum are null
// when the probe did not learn them.
std::string probe_json(const ProbeInfo& info) {
    json::Writer w;
    w.begin_object();
    w.key("size");
    if (info.size) {
        w.unsigned_integer(*info.size);
    } else {
        w.null();
    }
    w.key("url").string(info.url.href());
    w.key("etag");
    text_or_null(w, info.etag);
    w.key("last_modified");
    text_or_null(w, info.last_modified);
    w.key("file_name");
    text_or_null(w, info.file_name);
    w.key("checksum");
    text_or_null(w, info.checksum);
    w.key("resumable").boolean(info.resumable);
    w.key("etag_confirmed").boolean(info.etag_confirmed);
    w.end_object();
    return w.take();
}

// --via and --header each take the next argument, and a later --via replaces an earlier one. The
// first argument without "--" is the link. A second link, a flag with no value after it, or an
// unknown flag is a usage error (exit 2). An unknown interface or an unparsable link prints
// {"error":...} with exit 1.
int run_probe(const Args& args) {
    std::optional<std::string> link_text;
    std::optional<BindTarget> binding;
    ClientConfig config;
    config.runtime = EngineRuntime::create();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--via" && i + 1 < args.size()) {
            auto target = target_named(args[++i]);
            if (!target) return print_error(target.error());
            binding = *target;
        } else if (args[i] == "--header" && i + 1 < args.size()) {
            const std::string& header = args[++i];
            auto colon = header.find(':');
            // A header with no colon or with an empty name (": x") is refused.
            if (colon == std::string::npos || colon == 0) return usage_error("probe");
            std::string value = header.substr(colon + 1);
            // Strips leading spaces and tabs only: "X:  a " gives the value "a ". A value made
            // only of blanks becomes empty, because erase from npos clears the string.
            value.erase(0, value.find_first_not_of(" \t"));
            config.headers.emplace_back(header.substr(0, colon), value);
        } else if (!link_text && !args[i].starts_with("--")) {
            link_text = args[i];
        } else {
            return usage_error("probe");
        }
    }
    if (!link_text) return usage_error("probe");
    auto link = parse_url(*link_text);
    if (!link) return print_error(Error{EngineError::invalid_url(link.error().text).to_string()});
    // The link given is also set as the request origin.
    config.origin = *link;

    boost::asio::io_context io;
    std::optional<Result<ProbeInfo, EngineError>> result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await probe(*link, config, binding)); },
        boost::asio::detached);
    io.run();
    // The probe gave no result when the coroutine ended without assigning one.
    if (!result) return print_error(Error{"the probe did not finish"});
    if (!*result) return print_error(Error{result->error().to_string()});
    std::cout << probe_json(**result) << '\n';
    return 0;
}

WENDARO_DEV_COMMAND(
    "probe", "probe URL [--via IFNAME] [--header 'Name: value']...   probe a link and print what it tells as JSON",
    run_probe);

}  // namespace
}  // namespace wendaro::dev
