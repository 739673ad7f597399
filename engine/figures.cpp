#include "engine/figures.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace wendaro {

std::optional<double> eta_secs(std::optional<std::uint64_t> size, std::uint64_t done, double rate) {
    if (!size || !(rate > 1.0)) return std::nullopt;
    const std::uint64_t left = *size > done ? *size - done : 0;
    return static_cast<double>(left) / rate;
}

Health route_health(const RouteFigures& route) {
    if (route.failures > 0) return Health::retrying;
    return route.connections == 0 ? Health::idle : Health::active;
}

bool shared_uplink(const std::vector<RouteFigures>& routes) {
    std::set<std::string> gateways;
    std::size_t counted = 0;
    for (const auto& r : routes) {
        if (r.connections == 0 || !r.gateway) continue;
        ++counted;
        gateways.insert(*r.gateway);
    }
    return gateways.size() < counted;
}

std::uint64_t user_limit(const std::vector<RouteFigures>& routes, std::uint64_t global_limit) {
    std::uint64_t sum = 0;
    for (const auto& r : routes) sum = sum > UINT64_MAX - r.network_limit ? UINT64_MAX : sum + r.network_limit;
    if (global_limit == 0) return sum;
    return sum == 0 ? global_limit : std::min(sum, global_limit);
}

std::vector<double> route_rates(double rate, const std::vector<RouteFigures>& routes) {
    double sum = 0;
    for (const auto& r : routes)
        if (std::isfinite(r.rate) && r.rate > 0) sum += r.rate;
    std::vector<double> out(routes.size(), 0.0);
    if (!(sum > 0) || !std::isfinite(rate) || rate <= 0) return out;
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (std::isfinite(routes[i].rate) && routes[i].rate > 0) out[i] = rate * (routes[i].rate / sum);
    return out;
}

Verdict speed_verdict(const TickFigures& f) {
    if (f.single_stream) return Verdict::server_single_stream;
    for (const auto& r : f.routes) {
        const auto& halved = r.tuner.disk_halved_at;
        if (halved && (*halved > f.now || f.now - *halved < std::chrono::seconds(20))) return Verdict::disk;
    }
    const std::uint64_t limit = user_limit(f.routes, f.global_limit);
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
    if (f.connections == 0 && all_failing) return Phase::retrying;
    return Phase::downloading;
}

Snapshot tick_snapshot(const TickFigures& f) {
    Snapshot s;
    s.phase = tick_phase(f);
    s.file_name = f.file_name;
    if (f.probe_size) s.size = f.probe_size;
    else if (f.found_size != std::numeric_limits<std::uint64_t>::max()) s.size = f.found_size;
    s.done = f.done;
    s.rate = f.rate;
    s.eta_secs = eta_secs(s.size, s.done, s.rate);
    s.connections = f.connections;
    s.routes.reserve(f.routes.size());
    const std::vector<double> rates = route_rates(f.rate, f.routes);
    for (std::size_t i = 0; i < f.routes.size(); ++i) {
        const RouteFigures& r = f.routes[i];
        s.routes.push_back(RouteStat{
            .id = r.id,
            .label = r.label,
            .bytes = r.bytes,
            .rate = rates[i],
            .connections = r.connections,
            .target = r.tuner.effective_target(),
            .health = route_health(r),
            .error = r.error,
        });
    }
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
