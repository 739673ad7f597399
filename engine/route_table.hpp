// The routes of one running download as its task keeps them: a RouteState per route of the
// current route list (its tuner, meters, retry state and the RouteUse it shares with that
// route's workers), kept in the list's order, and the route each running worker was started
// on. It follows the route list as networks come and go: a route that vanishes loses its state
// and its workers, a new one gets a fresh state.
//
// Threads: the download task alone reads and writes it, on the download's strand; the RouteUse
// counters it reads are atomics the workers update.
#pragma once

#include "engine/limit.hpp"
#include "engine/retry.hpp"
#include "engine/routes.hpp"
#include "engine/shared.hpp"
#include "engine/tuner.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/join_set.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {

struct RouteState {
    RouteState(std::shared_ptr<RouteUse> u, Tuner t, Duration tick, Instant now);
    Tuner tuner;
    RateMeter meter;        // the route's figures and the speed-limit test
    RateMeter tuner_meter;  // the same bytes over whole seconds, for the tuner
    RouteRetry retry;       // failures, back-off and the last error
    Instant limited_until;  // a binding speed limit holds the tuner until then
    std::shared_ptr<RouteUse> use;
    std::uint64_t seen_bytes = 0;
};

class RouteTable {
public:
    // Brings the states in line with `routes`: a route that vanished (or came back with another
    // binding) loses its state, and its workers come back to be aborted; a new route gets a
    // state with the tuner `fresh_tuner` makes.
    std::vector<TaskId> sync(const std::vector<Route>& routes, const std::function<Tuner()>& fresh_tuner, Duration tick,
                             Instant now);

    // The route ids in the list's order, and their states.
    const std::vector<std::string>& order() const { return order_; }
    RouteState& at(const std::string& id) { return states_.at(id); }
    RouteState* find(const std::string& id);

    void add_worker(TaskId worker, std::string route) { worker_route_[worker] = std::move(route); }
    // The route an ended worker ran on, forgotten; none for a worker of a vanished route.
    std::optional<std::string> take_worker(TaskId worker);
    void forget_workers() { worker_route_.clear(); }

    std::uint64_t running_connections() const;
    // Some route's tuner finds more connections worth it.
    bool any_pays_off() const;
    // Some route's network has a speed limit.
    bool any_limit() const;
    void reset_after_sleep(Instant now);

private:
    std::map<std::string, RouteState> states_;
    std::vector<std::string> order_;
    std::map<TaskId, std::string> worker_route_;
};

}  // namespace wendaro
