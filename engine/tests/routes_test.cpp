#include "engine/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendaro {
namespace {

using boost::asio::ip::make_address;

NetInterface iface(std::string name, std::string label, std::vector<const char*> addrs,
                   std::vector<const char*> gateways, Medium medium = Medium::ethernet) {
    NetInterface i;
    i.name = std::move(name);
    i.label = std::move(label);
    i.up = true;
    i.medium = medium;
    i.index = static_cast<std::uint32_t>(i.name.size());
    for (auto a : addrs) i.addrs.push_back(make_address(a));
    for (auto g : gateways) i.gateways.push_back(make_address(g));
    i.has_gateway = !i.gateways.empty();
    return i;
}

const auto wired = iface("enp3s0", "Wired", {"192.168.1.7", "2001:db8::7"}, {"192.168.1.1"});
const auto wifi = iface("wlp2s0", "Home Wi-Fi", {"10.0.0.5"}, {"10.0.0.1"}, Medium::wifi);
const auto no_gateway = iface("enx0", "USB LAN", {"10.9.0.2"}, {});
const auto tunnel = iface("wg0", "VPN", {"10.66.0.2"}, {"10.66.0.1"}, Medium::tunnel);
const auto link_local_only = iface("eth9", "Spare", {"169.254.3.3", "fe80::3"}, {"169.254.0.1"});

std::vector<RouteView> views(const RouteList& routes) {
    std::vector<RouteView> out;
    for (const auto& r : routes) out.push_back(view_of(r));
    return out;
}

Networks only(std::vector<std::string> names) { return Networks{NetworkMode::only, std::move(names)}; }

TEST(BuildRoutes, FollowsTheSelection) {
    const RouteView sys{"default", "System default", false};
    const RouteView wired_v{"enp3s0", "Wired", true}, wifi_v{"wlp2s0", "Home Wi-Fi", true};
    const Networks automatic{}, system{NetworkMode::system, {}};
    const struct {
        const char* what;
        InterfaceList interfaces;
        Networks networks;
        std::vector<RouteView> routes;
    } cases[] = {
        {"auto, two gateways", {wired, wifi}, automatic, {wired_v, wifi_v}},
        {"auto keeps list order", {wifi, no_gateway, wired}, automatic, {wifi_v, wired_v}},
        {"auto, one gateway", {wired, no_gateway}, automatic, {sys}},
        {"auto, a tunnel among them", {wired, tunnel}, automatic, {sys}},
        {"auto, unusable second", {wired, link_local_only}, automatic, {sys}},
        {"auto, nothing usable", {link_local_only}, automatic, {}},
        {"auto, no interfaces", {}, automatic, {}},
        {"auto, usable without gateway", {no_gateway}, automatic, {sys}},
        {"system", {wired, wifi}, system, {sys}},
        {"system, no interfaces", {}, system, {sys}},
        {"only, by label in other case", {wired, wifi}, only({"HOME wi-fi"}), {wifi_v}},
        {"only, two spellings of one", {wired, wifi}, only({"WIRED", "wired"}), {wired_v}},
        {"only, by name, list order", {wired, wifi}, only({"wlp2s0", "EnP3s0"}), {wired_v, wifi_v}},
        {"only, tunnel allowed", {tunnel}, only({"vpn"}), {{"wg0", "VPN", true}}},
        {"only, without gateway", {no_gateway}, only({"enx0"}), {{"enx0", "USB LAN", true}}},
        {"only, unusable never", {link_local_only}, only({"eth9"}), {}},
        {"only, no match", {wired, wifi}, only({"wired "}), {}},
        {"only, no names", {wired, wifi}, only({}), {}},
    };
    for (const auto& c : cases) {
        NetworkLimiters registry;
        EXPECT_EQ(views(build_routes(registry, c.interfaces, c.networks)), c.routes) << c.what;
    }
}

TEST(BuildRoutes, BindsAndLimitsEachRouteByItsNetwork) {
    NetworkLimiters registry;
    // A limit set while the network is away applies once it appears.
    network_limiter(registry, "wlp2s0")->set_limit(1000);
    const auto routes = build_routes(registry, {wired, wifi}, Networks{});
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].bind, bind_target_of(wired));
    EXPECT_EQ(routes[0].bind->ipv4, make_address("192.168.1.7").to_v4());
    EXPECT_EQ(routes[0].gateway, "192.168.1.1");
    EXPECT_EQ(routes[1].limiter->limit(), 1000u);
    EXPECT_EQ(routes[1].limiter, network_limiter(registry, "wlp2s0"));
    EXPECT_NE(routes[0].limiter, routes[1].limiter);

    const auto sys = build_routes(registry, {}, Networks{NetworkMode::system, {}});
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_FALSE(sys[0].bind);
    EXPECT_FALSE(sys[0].gateway);
    EXPECT_EQ(sys[0].limiter, network_limiter(registry, "default"));
    EXPECT_FALSE(build_routes(registry, {no_gateway}, only({"enx0"}))[0].gateway);

    json::Writer w;
    write_route_views(w, {routes[0], sys[0]});
    EXPECT_EQ(
        w.text(),
        R"([{"id":"enp3s0","label":"Wired","bound":true},{"id":"default","label":"System default","bound":false}])");
}

TEST(VanishedRoutes, ChangedAddressOrMissingIdHasVanished) {
    NetworkLimiters registry;
    auto moved = wired;
    moved.addrs[0] = make_address("192.168.1.8");
    const std::map<std::string, Route> states = {
        {"default", default_route(registry)},
        {"enp3s0", route_for_interface(registry, wired)},
        {"wlp2s0", route_for_interface(registry, wifi)},
    };
    const RouteList current = {route_for_interface(registry, moved), route_for_interface(registry, wifi)};
    std::vector<std::string> gone;
    auto it = states.begin();
    while (auto id = next_vanished_route(it, states.end(), current, [](const Route& r) { return r; }))
        gone.push_back(*id);
    EXPECT_EQ(gone, (std::vector<std::string>{"default", "enp3s0"}));
    EXPECT_FALSE(route_vanished(default_route(registry), {default_route(registry)}));
}

// The updater fed by hand-made channels, on a runtime driven by the test thread.
TEST(RoutesUpdater, PublishesOnEverySelectionAndInterfaceListAndEndsWithItsReceivers) {
    boost::asio::io_context io;
    auto registry = std::make_shared<NetworkLimiters>();
    auto [interfaces_tx, interfaces_rx] = make_watch<InterfaceList>({wired, wifi});
    auto [networks_tx, networks_rx] = make_watch<Networks>(Networks{});
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto rx = start_routes_from(io.get_executor(), registry, std::move(interfaces_rx), std::move(networks_rx));
            EXPECT_EQ(rx.borrow().size(), 2u);

            networks_tx.send(Networks{NetworkMode::system, {}});
            EXPECT_TRUE(co_await rx.changed());
            EXPECT_EQ(views(rx.borrow()), (std::vector<RouteView>{{"default", "System default", false}}));

            // The same selection again: an equal list, published all the same.
            networks_tx.send(Networks{NetworkMode::system, {}});
            EXPECT_TRUE(co_await rx.changed());

            networks_tx.send(only({"wired"}));
            EXPECT_TRUE(co_await rx.changed());
            interfaces_tx.send({wifi});
            EXPECT_TRUE(co_await rx.changed());
            EXPECT_TRUE(rx.borrow().empty());

            // The selection's sender going away still rebuilds once, then only interfaces count.
            { auto gone = std::move(networks_tx); }
            EXPECT_TRUE(co_await rx.changed());
            interfaces_tx.send({wired, wifi});
            EXPECT_TRUE(co_await rx.changed());
            EXPECT_EQ(views(rx.borrow()), (std::vector<RouteView>{{"enp3s0", "Wired", true}}));
            done = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    // The coroutine and its receiver are gone: the updater ended and left no work behind.
    EXPECT_TRUE(io.stopped());
}

TEST(RoutesUpdater, EndsWhenTheInterfaceChannelCloses) {
    boost::asio::io_context io;
    auto [interfaces_tx, interfaces_rx] = make_watch<InterfaceList>({});
    auto [networks_tx, networks_rx] = make_watch<Networks>(Networks{});
    auto rx = start_routes_from(io.get_executor(), std::make_shared<NetworkLimiters>(), std::move(interfaces_rx),
                                std::move(networks_rx));
    io.run_for(std::chrono::milliseconds(20));
    { auto gone = std::move(interfaces_tx); }
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace wendaro
