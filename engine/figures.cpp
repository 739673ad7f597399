/*
 * Computes the figures shown for a running download at each tick. ShownRates::observe keeps a
 * deque of ticks covering the window, derives the download's rate from the written bytes and
 * splits it among routes by what each received. tick_snapshot gathers the phase, size, time left,
 * per-route stats, coverage map and verdict from a TickFigures the download task filled. The other
 * functions are pure helpers that tick_snapshot calls, each reading only its arguments.
 */
#include "engine/figures.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace wendaro {
namespace {

// A route's bytes at `from`: its counter there, or 0 when it had none yet or has been made anew
// since (its counter is below that one now).
std::uint64_t received_at(const std::vector<ShownRates::Received>& from, const ShownRates::Received& now) {
    // Linear search by id; a route absent from the base tick counts from 0, e.g. a base of 500
    // bytes and 200 now means the route was remade, so all 200 fall in the window.
    for (const auto& r : from)
        if (r.id == now.id) return r.bytes <= now.bytes ? r.bytes : 0;
    return 0;
}

}  // namespace

void ShownRates::observe(Instant now, std::uint64_t written, std::vector<Received> received) {
    // A tick older than the last is dropped before any state changes, so rate_ and route_rates_
    // keep their previous values.
    if (!ticks_.empty() && now < ticks_.back().at) return;
    // Data counts as seen once written differs from the single kept tick's; from then on the
    // window is no longer cleared.
    if (!data_seen_ && !ticks_.empty() && written != ticks_.front().written) data_seen_ = true;
    // Before any data the window holds only the latest tick, so it starts where the data does.
    if (!data_seen_) ticks_.clear();
    ticks_.push_back(Tick{now, written, std::move(received)});
    // Keep the latest tick at or before the window's start as its base.
    while (ticks_.size() > 2 && now - ticks_[1].at >= span_) ticks_.pop_front();

    const Tick& base = ticks_.front();
    const Tick& last = ticks_.back();
    const double secs = std::chrono::duration<double>(last.at - base.at).count();
    // A written count below the base's yields 0 instead of a wrapped unsigned difference.
    const std::uint64_t grown = last.written > base.written ? last.written - base.written : 0;
    // With a single tick secs is 0 and so is the rate; 3,000,000 bytes grown over 2 s gives
    // 1,500,000 B/s.
    rate_ = secs > 0 ? static_cast<double>(grown) / secs : 0.0;

    // Split by what each route received over the window; by what each received in all when none
    // received anything in it (the written bytes came from pieces received before); evenly when
    // no route has received anything.
    std::vector<double> weights;
    weights.reserve(last.received.size());
    double sum = 0;
    for (const auto& r : last.received) {
        // received_at never returns more than r.bytes, so this difference cannot wrap.
        weights.push_back(static_cast<double>(r.bytes - received_at(base.received, r)));
        sum += weights.back();
    }
    if (!(sum > 0)) {
        sum = 0;
        for (std::size_t i = 0; i < weights.size(); ++i)
            sum += (weights[i] = static_cast<double>(last.received[i].bytes));
    }
    if (!(sum > 0)) {
        std::fill(weights.begin(), weights.end(), 1.0);
        sum = static_cast<double>(weights.size());
    }
    route_rates_.assign(weights.size(), 0.0);
    // Routes that received 3 MB and 1 MB in the window get 3/4 and 1/4 of rate_; with no routes
    // route_rates_ ends empty while rate_ still holds.
    for (std::size_t i = 0; i < weights.size(); ++i) route_rates_[i] = rate_ * (weights[i] / sum);
}

std::optional<double> eta_secs(std::optional<std::uint64_t> size, std::uint64_t done, double rate) {
    // A rate at or below 1 B/s gives no estimate rather than a huge one; size 10,000,000, done
    // 4,000,000 at 2,000,000 B/s gives 3 s, and done past the size gives 0.
    if (!size || !(rate > 1.0)) return std::nullopt;
    const std::uint64_t left = *size > done ? *size - done : 0;
    return static_cast<double>(left) / rate;
}

Health route_health(const RouteFigures& route) {
    // A failure wins over the connection count, so a route still holding connections after failing
    // shows retrying.
    if (route.failures > 0) return Health::retrying;
    return route.connections == 0 ? Health::idle : Health::active;
}

bool shared_uplink(const std::vector<RouteFigures>& routes) {
    std::set<std::string> gateways;
    std::size_t counted = 0;
    for (const auto& r : routes) {
        // Two active routes with the same gateway text count 2 but add one set entry, so the
        // result is true.
        if (r.connections == 0 || !r.gateway) continue;
        ++counted;
        gateways.insert(*r.gateway);
    }
    return gateways.size() < counted;
}

std::uint64_t user_limit(const std::vector<RouteFigures>& routes, std::uint64_t global_limit) {
    std::uint64_t sum = 0;
    // Saturates at UINT64_MAX instead of wrapping; routes with limit 0 add nothing to the sum.
    for (const auto& r : routes) sum = sum > UINT64_MAX - r.network_limit ? UINT64_MAX : sum + r.network_limit;
    if (global_limit == 0) return sum;
    // Route limits of 3,000,000 and 2,000,000 B/s under a global 4,000,000 give 4,000,000; with no
    // route limited the global limit alone applies.
    return sum == 0 ? global_limit : std::min(sum, global_limit);
}

Verdict speed_verdict(const TickFigures& f) {
    if (f.single_stream) return Verdict::server_single_stream;
    for (const auto& r : f.routes) {
        const auto& halved = r.tuner.disk_halved_at;
        // A halving stamped later than now counts as recent, as does one less than 20 s old; this
        // check runs before the user-limit one, so disk wins.
        if (halved && (*halved > f.now || f.now - *halved < std::chrono::seconds(20))) return Verdict::disk;
    }
    const std::uint64_t limit = user_limit(f.routes, f.global_limit);
    // With a limit of 4,000,000 B/s, any rate of 3,400,000 or more is judged the user's limit.
    if (limit > 0 && f.rate >= 0.85 * static_cast<double>(limit)) return Verdict::user_limit;
    for (const auto& r : f.routes)
        if (r.tuner.refused()) return Verdict::server_refusing;
    for (const auto& r : f.routes)
        if (r.tuner.pays_off()) return Verdict::server_per_connection;
    return Verdict::network;
}

Phase tick_phase(const TickFigures& f) {
    if (f.routes.empty()) return Phase::waiting_for_network;
    const bool all_failing =
        std::all_of(f.routes.begin(), f.routes.end(), [](const RouteFigures& r) { return r.failures > 0; });
    // A route failing while connections still run keeps the phase at downloading.
    if (f.connections == 0 && all_failing) return Phase::retrying;
    return Phase::downloading;
}

Snapshot tick_snapshot(const TickFigures& f) {
    Snapshot s;
    s.phase = tick_phase(f);
    s.file_name = f.file_name;
    // The probe's size wins; found_size is used only when it is not the max value that marks it
    // unfound.
    if (f.probe_size) s.size = f.probe_size;
    else if (f.found_size != std::numeric_limits<std::uint64_t>::max()) s.size = f.found_size;
    s.done = f.done;
    s.rate = f.rate;
    s.eta_secs = eta_secs(s.size, s.done, s.rate);
    s.connections = f.connections;
    s.routes.reserve(f.routes.size());
    for (const RouteFigures& r : f.routes) {
        s.routes.push_back(RouteStat{
            .id = r.id,
            .label = r.label,
            .bytes = r.bytes,
            .rate = r.rate,
            .connections = r.connections,
            .target = r.tuner.effective_target(),
            .health = route_health(r),
            .error = r.error,
        });
    }
    // The map is built only from the probe's size; with found_size alone it keeps its default.
    if (f.probe_size) s.map = f.written.coverage_map(*f.probe_size, f.map_blocks);
    s.verdict = speed_verdict(f);
    s.shared_uplink = shared_uplink(f.routes);
    s.resumable = !f.single_stream;
    s.sources = f.sources;
    s.steals = f.steals;
    s.flush_ms = f.flush_ms;
    s.notes = f.notes;
    return s;
}

}  // namespace wendaro
