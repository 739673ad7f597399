// The live figures of a running download: the shown rates (the download's and each network's,
// over one sliding window), the tick's Snapshot built from what the download task measured
// (rates, counts, the written ranges, each route's tuner and retry state), the time left, the
// per-network figures, whether two networks share one uplink, and the verdict on what limits the
// speed.
//
// Threads: ShownRates belongs to the download task, which alone feeds and reads it; the rest
// are pure computations over values the task gathers at each tick. No lock. Rates are bytes/s,
// sizes and counts bytes.
#pragma once

#include "engine/item.hpp"
#include "engine/ranges.hpp"
#include "engine/tuner.hpp"
#include "platform/async/clock.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {

// The rates a download shows: one sliding window over the last `span` of ticks (5 s), for the
// download and each of its networks alike. The download's rate is the growth of the bytes
// written to disk over the window divided by the window's length, so a steady stream gives a
// steady figure whatever the size of the pieces it comes in, and the time left drawn from it
// holds still. Each network's rate is its part of that rate in proportion to what it received
// over the same window, so the networks' rates add up to the download's. Until the first byte
// is written the window starts at the latest tick: the rate shows from the first tick that sees
// data, over the time since the tick before it, and the window grows from there to `span`.
class ShownRates {
public:
    static constexpr Duration default_span = std::chrono::seconds(5);

    explicit ShownRates(Duration span = default_span) : span_(span) {}

    // One route's counter at a tick: the bytes it has received for this download so far.
    struct Received {
        std::string id;
        std::uint64_t bytes = 0;
    };

    // Takes the tick's counters: the bytes written so far and each current route's received
    // bytes, in route order. A route's counter that went back (its state was made anew) counts
    // from 0. Ticks must come in time order; a tick earlier than the last is ignored.
    void observe(Instant now, std::uint64_t written, std::vector<Received> received);

    // The download's rate over the window at the last tick; 0 before two ticks or any data.
    double rate() const { return rate_; }
    // Each route's part of rate(), in the order of the last observe; they add up to rate().
    const std::vector<double>& route_rates() const { return route_rates_; }

private:
    struct Tick {
        Instant at;
        std::uint64_t written;
        std::vector<Received> received;
    };
    Duration span_;
    std::deque<Tick> ticks_;  // oldest first; the first is the window's start
    bool data_seen_ = false;
    double rate_ = 0;
    std::vector<double> route_rates_;
};

// One route's measurements at this tick, in the order of the current route list.
struct RouteFigures {
    std::string id;
    std::string label;
    std::optional<std::string> gateway;  // the route's gateway as text; none for the system route
    std::uint64_t network_limit = 0;     // the network's limiter, bytes/s; 0 for none
    std::uint64_t bytes = 0;             // received over the route for this download
    double rate = 0;                     // the route's part of the download's shown rate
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
    double rate = 0;                                                       // the shown (written-to-disk) rate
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
