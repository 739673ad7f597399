// How many connections one route (network) of a running download should run. The tuner starts
// from a small target and doubles it (quadruples on a big jump in speed) while each step still
// makes the route measurably faster, falls back to the previous target when a step does not
// pay off, then holds still for at least 30 s before probing upwards again. When the server
// refuses connections the ceiling drops below what the route had and creeps back up by one
// connection per cool-down, the cool-down growing when refusals repeat.
//
// Threads: only the download task touches a route's tuner; no lock. Time is passed in.
// Rates are bytes/s.
#pragma once

#include "engine/limit.hpp"
#include "platform/async/clock.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace wendaro {

struct Tuner {
    Instant last_step;                      // when the last decision was taken
    Instant last_raise;                     // when the ceiling was last raised or lowered
    Duration cooldown;                      // how long the ceiling stays before it may rise by one
    std::optional<Instant> disk_halved_at;  // when the target was last halved for the disk
    std::uint64_t cap = 1;                  // the most connections this route may run
    std::uint64_t target = 1;               // the connections the tuner wants now
    std::uint64_t fallback = 1;             // the target before the last growth step
    std::uint64_t ceiling = 1;              // the most allowed after refusals; cap while none
    double reference = 0.0;                 // the rate at the last growth step; 0 before the first
    std::uint64_t ref_connections = 0;      // the connections the route ran when reference was taken
    double last_rate = 0.0;                 // the rate of the previous observation
    double last_window = 0.0;               // the raw window rate seen while no reference existed
    std::uint32_t tolerance = 0;            // observations in a row with a small gain
    std::uint32_t growth_steps = 0;         // growth steps made on a measured gain
    std::uint32_t low_windows = 0;          // whole windows in a row far below the reference's
    bool settled = false;                   // holding the target
    bool big_gain = false;                  // some step saw at least 1.6 x the reference
    bool raised = false;                    // the ceiling has risen since the last back-off

    // A route's tuner: cap = max(1, connections_per_route); the start target is
    // min(initial_connections, cap), or 1 when initial_connections is 0.
    static Tuner start(Instant now, std::uint64_t connections_per_route, std::uint64_t initial_connections);
    // One connection, for a server that cannot resume or a file of unknown size.
    static Tuner single_stream(Instant now);

    // One observation per tick: `rate` the route's smoothed (or provisional) rate,
    // `window_rate` its last complete window, `connections` what it runs now; `hold` takes no
    // decision this time (the ceiling still recovers). A rate that is not a finite, positive
    // number counts as 0.
    void observe(Instant now, double rate, double window_rate, std::uint64_t connections, bool hold);
    // The server refused a connection of this route; `current` counts the refused one; `hard`
    // (429) asks for a longer pause than 503 or 509.
    void back_off(Instant now, std::uint64_t current, bool hard);
    // The first decision on a reference rate given by the caller, taken with `connections`:
    // double the target.
    void first_step(Instant now, double reference_rate, std::uint64_t connections);
    // One whole window of a settled route with `connections`: when it carried far less than
    // the reference (or, with fewer connections than then, their part of it) for shed_windows
    // windows in a row, the network got slower and the target falls in proportion, held as
    // after a fallback; the re-probe grows it again where more connections pay. A window
    // without a byte is left to the failure handling and counts neither way.
    void judge_window(Instant now, double window_rate, std::uint64_t connections);
    // The disk could not keep up: half the target, held.
    void halve_for_disk(Instant now);

    // The connections the route should run: max(1, min(target, ceiling)).
    std::uint64_t effective_target() const;
    // More connections have paid off (for the verdict and the scheduler's even split).
    bool pays_off() const { return growth_steps >= 2 || big_gain; }
    // The server has refused connections and the ceiling has not yet recovered.
    bool refused() const { return ceiling < cap; }

private:
    void grow(Instant now, std::uint64_t k);
};

// A settled route whose whole windows stay under this share of its reference's rate sheds
// connections after shed_windows of them in a row.
inline constexpr double shed_share = 0.4;
inline constexpr std::uint32_t shed_windows = 3;

// The places of a download's connection limit for its routes, which want `wanted` each (at
// least 1 each, and `limit` at least their count): what each wants while all fit, else an
// even share of the limit, where a route that wants less than its share leaves the rest to the
// others (the odd places go to the routes listed first). A network that comes up late or wants
// more than it got so takes places the others give back at their pieces' ends.
std::vector<std::uint64_t> share_connections(const std::vector<std::uint64_t>& wanted, std::uint64_t limit);

// The window of the rate a route's tuner judges. Servers that pace each connection by whole
// seconds send in bursts at every second, so windows shorter than a second swing between a
// burst and a gap, and a growth step judged on a gap after a reference taken in a burst would
// be undone although it paid off.
inline constexpr Duration tuner_window = std::chrono::seconds(1);

// The window of a tuner's meter that is fed once every `tick`: tuner_window less a fifth of a
// tick (at least 0.8 of a tick, like the figures' meter). Ticks run a little late by varying
// amounts, so a window of exactly a second would often close one tick later, and windows of
// 1.25 s hold one or two of a pacing server's bursts by chance; this one closes on the tick
// that ends the second.
Duration tuner_meter_window(Duration tick);

// One observation of a route's tuner from `meter`, a meter of the route's received bytes with a
// window of tuner_meter_window (the caller adds the bytes): the meter's rate and last window go
// to Tuner::observe. Until the first bytes arrive the meter's first window starts again at
// every observation. The first decision is taken on the rate of the first window that closes
// while the route runs its target's connections and is not held (Tuner::first_step).
void observe_route(Tuner& tuner, RateMeter& meter, Instant now, std::uint64_t connections, bool hold);

}  // namespace wendaro
