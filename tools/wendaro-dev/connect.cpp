// wendaro-dev connect [--via IFNAME] HOST PORT: opens one connection, pinned to IFNAME when
// given, and prints {"local": ..., "remote": ...}, or {"error": text} with exit code 1.
#include "net/lib.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_out.hpp"
#include "tools/wendaro-dev/via.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netdb.h>

#include <charconv>
#include <iostream>

namespace wendaro::dev {
namespace {

using boost::asio::ip::tcp;

// Applies to each address attempt separately, not to the whole command.
constexpr auto connect_timeout = std::chrono::seconds(10);

std::string endpoint_text(const tcp::endpoint& e) {
    const auto a = e.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

// The service is passed as null, so every address comes back without a port and the port is set on
// each endpoint; SOCK_STREAM keeps one entry per address instead of one per socket type.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, unsigned short port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return Error{"cannot resolve " + host + ": " + ::gai_strerror(rc)};
    std::vector<tcp::endpoint> out;
    for (auto* p = found; p; p = p->ai_next) {
        tcp::endpoint e;
        // Addresses larger than the endpoint's storage are skipped rather than copied.
        if (p->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), p->ai_addr, p->ai_addrlen);
        e.resize(p->ai_addrlen);
        e.port(port);
        out.push_back(e);
    }
    ::freeaddrinfo(found);
    return interleave_families(out);
}

// Accepts "HOST PORT" or, with exactly four arguments, "--via IFNAME HOST PORT"; anything else is
// a usage error.
int run_connect(const Args& args) {
    std::optional<std::string> via;
    std::size_t at = 0;
    if (args.size() == 4 && args[0] == "--via") {
        via = args[1];
        at = 2;
    }
    if (args.size() != at + 2) return usage_error("connect");
    unsigned short port = 0;
    const auto& port_text = args[at + 1];
    // `from_chars` into an unsigned short rejects overflow and trailing text, so "70000" or "80x"
    // give a usage error.
    if (auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        ec != std::errc{} || end != port_text.data() + port_text.size())
        return usage_error("connect");
    std::optional<BindTarget> binding;
    if (via) {
        auto t = target_named(*via);
        if (!t) return print_error(t.error());
        binding = *t;
    }
    auto remotes = resolve(args[at], port);
    if (!remotes) return print_error(remotes.error());
    boost::asio::io_context io;
    std::optional<Result<tcp::socket, IoError>> last;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Tries the addresses in order and stops at the first success; `last` always holds the
            // latest result, so a total failure reports the last address's error.
            for (const auto& remote : *remotes) {
                last.emplace(co_await connect_on_interface(io.get_executor(), binding, remote, connect_timeout));
                if (*last) co_return;
            }
        },
        boost::asio::detached);
    io.run();
    // `last` stays empty only when resolution gave no addresses.
    if (!last) return print_error(Error{"no address for " + args[at]});
    if (!*last) return print_error(Error{last->error().text});
    boost::system::error_code ec;
    const auto local = (*last)->local_endpoint(ec);
    const auto remote = (*last)->remote_endpoint(ec);
    std::cout << json::Writer()
                     .begin_object()
                     .key("local")
                     .string(endpoint_text(local))
                     .key("remote")
                     .string(endpoint_text(remote))
                     .end_object()
                     .text()
              << '\n';
    return 0;
}

WENDARO_DEV_COMMAND("connect",
                    "connect [--via IFNAME] HOST PORT   open one connection (pinned to IFNAME) and print its addresses",
                    run_connect);

}  // namespace
}  // namespace wendaro::dev
