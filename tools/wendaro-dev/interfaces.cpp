// wendaro-dev interfaces: the machine's interfaces as the page's `interfaces` command gives
// them (loopback left out; [] when they cannot be listed).
#include "net/lib.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_interfaces(const Args& args) {
    if (!args.empty()) return usage_error("interfaces");
    std::cout << interfaces_json(list_interfaces()) << '\n';
    return 0;
}

WENDARO_DEV_COMMAND("interfaces", "interfaces   list the network interfaces (JSON)", run_interfaces);

}  // namespace
}  // namespace wendaro::dev
