/*
 * Builds a download's route list from the interface list and the network selection, and keeps it
 * current with a detached task that rebuilds and republishes it whenever either input changes.
 * Each route carries the limiter NetworkLimiters keeps per network name, made unlimited on first
 * lookup, so rebuilt routes for the same name share one limiter. same_route and route_vanished let
 * a download tell which of its routes still stand.
 */
#include "engine/routes.hpp"

#include "platform/async/diagnostics.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace wendaro {
namespace {

// Only A to Z are lowered, so other bytes must match exactly; strings of different lengths fail
// before any byte is compared.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

boost::asio::awaitable<void> routes_watch_task(std::shared_ptr<NetworkLimiters> registry,
                                               WatchReceiver<InterfaceList> interfaces,
                                               WatchReceiver<Networks> networks, WatchSender<RouteList> routes) {
    using namespace boost::asio::experimental::awaitable_operators;
    bool listening = true;  // to the selection; false once its sender is gone
    for (;;) {
        if (listening) {
            // The || of awaitables yields a variant whose index tells which wait finished first; a
            // false from changed() is taken as that channel's sender being gone.
            auto woke = co_await (interfaces.changed() || networks.changed() || routes.closed());
            // Without interfaces there is nothing to rebuild from, so the task ends; losing the
            // selection only stops the wait on it and keeps its last value.
            if (woke.index() == 0 && !std::get<0>(woke)) co_return;
            if (woke.index() == 1 && !std::get<1>(woke)) listening = false;
            if (woke.index() == 2) co_return;
        } else {
            auto woke = co_await (interfaces.changed() || routes.closed());
            if (woke.index() == 0 && !std::get<0>(woke)) co_return;
            if (woke.index() == 1) co_return;
        }
        // Both inputs are read even when only one changed, so each rebuild uses the latest of
        // both.
        const auto list = interfaces.borrow_and_update();
        const auto selection = networks.borrow_and_update();
        // A failed send ends the task.
        if (!routes.send(build_routes(*registry, list, selection))) co_return;
    }
}

}  // namespace

RouteView view_of(const Route& route) { return RouteView{route.id, route.label, route.bind.has_value()}; }

void write_route_views(json::Writer& w, const RouteList& routes) {
    w.begin_array();
    for (const auto& r : routes) {
        const auto v = view_of(r);
        w.begin_object().key("id").string(v.id).key("label").string(v.label).key("bound").boolean(v.bound).end_object();
    }
    w.end_array();
}

std::shared_ptr<Limiter> NetworkLimiters::get(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = limiters_.find(name);
    // The transparent comparator lets a string_view look up the key, but inserting needs an owned
    // std::string; a new limiter starts with limit 0.
    if (it == limiters_.end()) it = limiters_.emplace(std::string(name), std::make_shared<Limiter>(0, clock_)).first;
    return it->second;
}

std::shared_ptr<Limiter> network_limiter(NetworkLimiters& registry, std::string_view name) {
    return registry.get(name);
}

// The system route's limiter is keyed by "default", the same key an interface named "default"
// would get.
Route default_route(NetworkLimiters& registry) {
    return Route{std::string(default_route_id), std::string(default_route_label), std::nullopt, std::nullopt,
                 network_limiter(registry, default_route_id)};
}

Route route_for_interface(NetworkLimiters& registry, const NetInterface& interface) {
    std::optional<std::string> gateway;
    // Only the first gateway is kept; with none the route has no gateway.
    if (!interface.gateways.empty()) gateway = interface.gateways.front().to_string();
    return Route{interface.name, interface.label, bind_target_of(interface), std::move(gateway),
                 network_limiter(registry, interface.name)};
}

std::optional<Route> next_named_route(NetworkLimiters& registry, std::span<const NetInterface>& remaining,
                                      const std::vector<std::string>& names) {
    while (!remaining.empty()) {
        const NetInterface& i = remaining.front();
        // The span moves past each interface before it is checked, so a call uses up the interface
        // it returns and every one it skipped.
        remaining = remaining.subspan(1);
        if (!is_usable_interface(i)) continue;
        for (const auto& name : names) {
            if (equal_ignoring_ascii_case(name, i.name) || equal_ignoring_ascii_case(name, i.label))
                return route_for_interface(registry, i);
        }
    }
    return std::nullopt;
}

RouteList build_routes(NetworkLimiters& registry, const InterfaceList& interfaces, const Networks& networks) {
    RouteList routes;
    switch (networks.mode) {
        // Candidates need a gateway, but the fallback asks only for a usable interface. Two usable
        // interfaces with gateways give two bound routes; adding a tunnel, or having just one,
        // gives the single system route.
        case NetworkMode::automatic: {
            std::vector<const NetInterface*> candidates;
            for (const auto& i : interfaces)
                if (is_usable_interface(i) && i.has_gateway) candidates.push_back(&i);
            const bool tunnel = std::any_of(candidates.begin(), candidates.end(),
                                            [](const NetInterface* i) { return i->medium == Medium::tunnel; });
            if (candidates.size() >= 2 && !tunnel) {
                for (const auto* i : candidates) routes.push_back(route_for_interface(registry, *i));
            } else if (std::any_of(interfaces.begin(), interfaces.end(), is_usable_interface)) {
                routes.push_back(default_route(registry));
            }
            break;
        }
        case NetworkMode::system: routes.push_back(default_route(registry)); break;
        case NetworkMode::only: {
            std::span<const NetInterface> remaining(interfaces);
            while (auto r = next_named_route(registry, remaining, networks.names)) routes.push_back(std::move(*r));
            break;
        }
    }
    return routes;
}

bool same_route(const Route& a, const Route& b) { return a.id == b.id && a.bind == b.bind; }

// Against an empty list every route has vanished.
bool route_vanished(const Route& route, const RouteList& current) {
    return std::none_of(current.begin(), current.end(), [&](const Route& r) { return same_route(route, r); });
}

WatchReceiver<RouteList> start_routes_from(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<NetworkLimiters> registry,
                                           WatchReceiver<InterfaceList> interfaces, WatchReceiver<Networks> networks) {
    // The first list is built before the task starts, so the receiver already holds a value when
    // it is returned.
    auto first = build_routes(*registry, interfaces.borrow_and_update(), networks.borrow_and_update());
    auto [sender, receiver] = make_watch<RouteList>(std::move(first));
    spawn_detached(
        executor, "routes",
        routes_watch_task(std::move(registry), std::move(interfaces), std::move(networks), std::move(sender)));
    return std::move(receiver);
}

WatchReceiver<RouteList> start_routes(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<NetworkLimiters> registry, WatchReceiver<Networks> networks,
                                      AddressWatcherOptions watcher) {
    auto interfaces = start_address_watcher(executor, std::move(watcher));
    return start_routes_from(executor, std::move(registry), std::move(interfaces), std::move(networks));
}

}  // namespace wendaro
