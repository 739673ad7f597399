/*
 * Keeps one download's per-route states in step with the published route list, and maps each
 * running worker task to the route it was started on. sync drops every state whose route vanished
 * and hands back that route's workers to be aborted. It then rebuilds the order from the new list
 * and adds a state for each new id. The queries at the end walk every state.
 */
#include "engine/route_table.hpp"

#include <algorithm>

namespace wendaro {

// The rate meter's window is four fifths of the tick, so a 500 ms tick gives 400 ms. Both meters
// and the limit hold start at `now`.
RouteState::RouteState(std::shared_ptr<RouteUse> u, Tuner t, Duration tick, Instant now)
    : tuner(t),
      meter(tick * 4 / 5, now),
      tuner_meter(tuner_meter_window(tick), now),
      limited_until(now),
      use(std::move(u)) {
    // No back-off at first: the route may be tried from `now` on.
    retry.not_before = now;
}

std::vector<TaskId> RouteTable::sync(const std::vector<Route>& routes, const std::function<Tuner()>& fresh_tuner,
                                     Duration tick, Instant now) {
    std::vector<TaskId> orphans;
    auto it = states_.begin();
    // next_vanished_route moves `it` past the state it reports, so erasing that state below leaves
    // `it` valid, since a std::map erase invalidates only the erased element.
    while (auto gone = next_vanished_route(it, states_.end(), routes,
                                           [](const RouteState& st) -> const Route& { return st.use->route; })) {
        // Each worker of the vanished route leaves the map here, so take_worker later gives none
        // for it.
        for (auto w = worker_route_.begin(); w != worker_route_.end();) {
            if (w->second == *gone) {
                orphans.push_back(w->first);
                w = worker_route_.erase(w);
            } else {
                ++w;
            }
        }
        states_.erase(*gone);
    }
    // The order is rebuilt from scratch, while states of ids that stay keep their tuner, meters
    // and retry state.
    order_.clear();
    for (const Route& r : routes) {
        order_.push_back(r.id);
        if (!states_.count(r.id))
            states_.emplace(r.id, RouteState(std::make_shared<RouteUse>(r), fresh_tuner(), tick, now));
    }
    return orphans;
}

RouteState* RouteTable::find(const std::string& id) {
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : &it->second;
}

std::optional<std::string> RouteTable::take_worker(TaskId worker) {
    auto it = worker_route_.find(worker);
    if (it == worker_route_.end()) return std::nullopt;
    // The route is moved out before the entry is erased.
    std::string route = std::move(it->second);
    worker_route_.erase(it);
    return route;
}

std::uint64_t RouteTable::running_connections() const {
    std::uint64_t n = 0;
    for (const auto& [id, st] : states_) n += st.use->active.load();
    return n;
}

bool RouteTable::any_pays_off() const {
    return std::any_of(states_.begin(), states_.end(), [](const auto& e) { return e.second.tuner.pays_off(); });
}

bool RouteTable::any_limit() const {
    return std::any_of(states_.begin(), states_.end(),
                       [](const auto& e) { return e.second.use->route.limiter->limit() != 0; });
}

void RouteTable::reset_after_sleep(Instant now) {
    for (auto& [id, st] : states_) wendaro::reset_after_sleep(st.retry, now);
}

}  // namespace wendaro
