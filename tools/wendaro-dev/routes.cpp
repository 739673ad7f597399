// wendaro-dev routes [auto|system|only NAME...]: the routes that selection gives on this
// machine now, as the page's `routes` command shows them.
#include "engine/routes.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_routes(const Args& args) {
    Networks networks;
    if (!args.empty()) {
        if (args[0] == "system") networks.mode = NetworkMode::system;
        else if (args[0] == "only") networks.mode = NetworkMode::only;
        else if (args[0] != "auto") return usage_error("routes");
        if (networks.mode != NetworkMode::only && args.size() > 1) return usage_error("routes");
        networks.names.assign(args.begin() + 1, args.end());
    }
    auto list = list_interfaces();
    NetworkLimiters registry;
    json::Writer w;
    write_route_views(w, build_routes(registry, list ? *list : InterfaceList{}, networks));
    std::cout << w.text() << '\n';
    return 0;
}

WENDARO_DEV_COMMAND("routes", "routes [auto|system|only NAME...]   the routes of that network selection (JSON)",
                    run_routes);

}  // namespace
}  // namespace wendaro::dev
