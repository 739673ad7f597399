// The --via IFNAME argument of the developer tool: the interface a route is pinned to.
#pragma once

#include "net/lib.hpp"
#include "platform/base/result.hpp"

#include <string>

namespace wendaro::dev {

// The binding of the interface with this name, or "no interface named NAME".
inline Result<BindTarget> target_named(const std::string& name) {
    auto list = list_interfaces();
    if (!list) return Error{list.error().text};
    for (const auto& i : *list)
        if (i.name == name) return bind_target_of(i);
    return Error{"no interface named " + name};
}

}  // namespace wendaro::dev
