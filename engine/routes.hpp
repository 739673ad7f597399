// Routes: the networks a download may use, made from the network selection and the usable
// interfaces, and the per-network speed limiters.
//
// A route is either one interface, to which every connection of the route is pinned, or the
// unbound system route "default" ("System default") that leaves the choice to the kernel.
// The routes updater rebuilds the list on every new interface list and on every new
// selection and publishes it, even when it did not change, on the routes watch.
//
// Threads: `NetworkLimiters` may be used from any thread; its mutex is held for one lookup or
// insertion only. The updater task runs on the runtime; readers take copies of the list.
// Ownership: routes are values; copies share their limiter. The registry is shared by the
// manager and the updater; its limiters live as long as anyone holds them, and entries are
// never removed, so a limit outlives its network's absence.
#pragma once

#include "engine/limit.hpp"
#include "engine/settings.hpp"
#include "net/lib.hpp"
#include "net/watch.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

inline constexpr std::string_view default_route_id = "default";
inline constexpr std::string_view default_route_label = "System default";

struct Route {
    std::string id;                      // the interface name, or "default"
    std::string label;                   // the interface's label, or "System default"
    std::optional<BindTarget> bind;      // absent for the system route
    std::optional<std::string> gateway;  // the interface's first gateway as text
    std::shared_ptr<Limiter> limiter;    // the network's limiter, shared by every copy
};

using RouteList = std::vector<Route>;

// A route as the `routes` command shows it.
struct RouteView {
    std::string id;
    std::string label;
    bool bound = false;
    bool operator==(const RouteView&) const = default;
};

RouteView view_of(const Route& route);
// [{"id","label","bound"}, ...]
void write_route_views(json::Writer& w, const RouteList& routes);

class NetworkLimiters {
public:
    explicit NetworkLimiters(const Clock& clock = system_clock()) : clock_(clock) {}
    NetworkLimiters(const NetworkLimiters&) = delete;
    NetworkLimiters& operator=(const NetworkLimiters&) = delete;

    // The limiter of a network name, made with no limit on first use.
    std::shared_ptr<Limiter> get(std::string_view name);

private:
    const Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Limiter>, std::less<>> limiters_;
};

std::shared_ptr<Limiter> network_limiter(NetworkLimiters& registry, std::string_view name);
Route default_route(NetworkLimiters& registry);
Route route_for_interface(NetworkLimiters& registry, const NetInterface& interface);

// Auto: one bound route per usable interface with a gateway when there are at least two and
// none is a tunnel; else the system route when any interface is usable, else none.
// System: the system route. Only: one route per usable interface whose name or label equals
// one of the names, ignoring ASCII case.
RouteList build_routes(NetworkLimiters& registry, const InterfaceList& interfaces, const Networks& networks);

// One step over `remaining` for the "only" selection: the route of the next usable interface
// that one of `names` matches, with `remaining` moved past it; nothing at the end.
std::optional<Route> next_named_route(NetworkLimiters& registry, std::span<const NetInterface>& remaining,
                                      const std::vector<std::string>& names);

// Same id and same binding (both unbound, or name, index and both addresses equal).
bool same_route(const Route& a, const Route& b);
// The route is not in `current` any more, or is there with another binding.
bool route_vanished(const Route& route, const RouteList& current);

// One step over a download's route states (a map from route id to a state that `route_of`
// turns into its Route): the id of the next state whose route has vanished, with `it` moved
// past it; nothing at the end.
template <class Iterator, class RouteOf>
std::optional<std::string> next_vanished_route(Iterator& it, Iterator end, const RouteList& current, RouteOf route_of) {
    for (; it != end; ++it) {
        if (route_vanished(route_of(it->second), current)) return (it++)->first;
    }
    return std::nullopt;
}

inline RouteList clone_routes(const RouteList& routes) { return routes; }

// Starts the address watcher and the routes updater on `executor` (from a runtime thread);
// gives a receiver of the routes.
WatchReceiver<RouteList> start_routes(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<NetworkLimiters> registry, WatchReceiver<Networks> networks,
                                      AddressWatcherOptions watcher = {});

// The updater alone, fed by any interface channel.
WatchReceiver<RouteList> start_routes_from(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<NetworkLimiters> registry,
                                           WatchReceiver<InterfaceList> interfaces, WatchReceiver<Networks> networks);

}  // namespace wendaro
