// The live figures of a running download: the tick's Snapshot built from what the download
// task measured (rates, counts, the written ranges, each route's tuner and retry state), the
// time left, the per-network figures, whether two networks share one uplink, and the verdict on
// what limits the speed.
//
// Threads: pure computations over values the download task gathers at each tick; no state, no
// lock. Rates are bytes/s, sizes and counts bytes.
#pragma once

#include "engine/item.hpp"
#include "engine/ranges.hpp"
#include "engine/tuner.hpp"
#include "platform/async/clock.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {

// One route's measurements at this tick, in the order of the current route list.
struct RouteFigures {
    std::string id;
    std::string label;
    std::optional<std::string> gateway;  // the route's gateway as text; none for the system route
    std::uint64_t network_limit = 0;     // the network's limiter, bytes/s; 0 for none
    std::uint64_t bytes = 0;             // received over the route for this download
    double rate = 0;                     // received over the download meter's windows
    std::uint64_t connections = 0;       // RouteUse.active
    std::uint32_t failures = 0;          // failures in a row; 0 healthy
    std::optional<std::string> error;    // the route's last error text
    Tuner tuner;
};

// What the tick's snapshot is built from.
struct TickFigures {
    Instant now{};
    std::string file_name;                                                 // the chosen target name
    std::optional<std::uint64_t> probe_size;                               // the size the probe reported
    std::uint64_t found_size = std::numeric_limits<std::uint64_t>::max();  // max: not found
    std::uint64_t done = 0;                                                // written by the disk writer
    double rate = 0;                // the download meter's (written-to-disk) rate
    std::uint64_t connections = 0;  // active at the tick's start plus those it spawned
    std::vector<RouteFigures> routes;
    RangeSet written;  // the disk writer's written ranges
    unsigned map_blocks = 256;
    bool single_stream = false;
    std::uint64_t global_limit = 0;  // the global limiter's limit; 0 for none
    std::uint64_t sources = 1;       // links not dropped
    std::uint64_t steals = 0;
    std::uint32_t flush_ms = 0;
    std::vector<std::string> notes;
};

// (size - done, at least 0) / rate when the size is known and rate > 1 B/s.
std::optional<double> eta_secs(std::optional<std::uint64_t> size, std::uint64_t done, double rate);

// "retrying" while failing; otherwise "idle" without connections, "active" with some.
Health route_health(const RouteFigures& route);

// Two networks in use leave through the same gateway: among the routes with a connection and
// a gateway, fewer distinct gateway texts than routes.
bool shared_uplink(const std::vector<RouteFigures>& routes);

// The limit the user set for this download's routes: the sum of the network limits, bounded by
// the global limit; 0 for none.
std::uint64_t user_limit(const std::vector<RouteFigures>& routes, std::uint64_t global_limit);

// Each route's part of the download's rate, in route order: the download's rate split in the
// proportion of the routes' received rates, so that they add up to it. The download's rate
// counts written bytes and the routes' received ones, which run ahead of the disk by what is
// queued for it, or more when a piece is received and dropped.
std::vector<double> route_rates(double rate, const std::vector<RouteFigures>& routes);

// What limits the speed; the first rule that holds wins: one stream, the disk (a halving less
// than 20 s ago), the user's limit (rate at least 0.85 of it), the server refusing connections,
// the server limiting each connection, else the network.
Verdict speed_verdict(const TickFigures& f);

// The main loop's phase: waiting for a network without routes, retrying while no connection
// runs and every route fails, else downloading.
Phase tick_phase(const TickFigures& f);

// The snapshot reported at the end of the tick.
Snapshot tick_snapshot(const TickFigures& f);

}  // namespace wendaro
