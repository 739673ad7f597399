// The failure policy of a download: what every failure it meets leads to, as one of three
// outcomes (retry later, drop the source, end the download), and the timing of the retries.
// Which errors are retried; how long the download task waits before the next probe round; how
// a failing route is kept at one connection and backed off while the others go on; how a
// server that limits requests changes the chunking; what a failed connection does to its link
// (a refused link is probed again for a fresh final link, and one that keeps being refused is
// dropped while other links remain, or ends the download when it was the last); which errors
// end the download; when a download that keeps failing (or receives nothing) gives up; and the
// wait for a network while there is none.
//
// Threads: the plain functions keep no state of their own (jittered draws from a per-thread
// generator) and are called by the download task alone; RouteRetry belongs to the task's
// record of one route. The waits and the refresh of a link run on the download task's
// executor; a source's effective link is replaced there while workers, on the same strand,
// read it. Time is passed in or read through a Clock.
#pragma once

#include "engine/errors.hpp"
#include "engine/sched.hpp"
#include "engine/shared.hpp"
#include "engine/sources.hpp"
#include "engine/tuner.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendaro {

// Network, Http, Tls (unless lasting: a certificate or protocol version that another try would
// meet again), TimedOut, and ServerAnswered with 408, 425, 429, 500, 502, 503, 504 or 509;
// nothing else.
bool is_retryable(const EngineError& e);

// 0.8 + (k mod 1000) / 2500: a factor in [0.8, 1.2) in steps of 0.0004.
double jitter_factor(std::uint64_t k);
// d times jitter_factor(k), taken in floating-point seconds.
Duration jittered(Duration d, std::uint64_t k);
// d times a factor drawn from this thread's generator, seeded once from the system random
// source.
Duration jittered(Duration d);

// min(500 ms x 2^min(n, 5), 15 s): 1, 2, 4, 8, then 15 s for n = 1, 2, 3, 4, 5 and more.
Duration backoff_delay(std::uint32_t failures);

// The shortest wait between two requests a server's Retry-After can ask for, so that a
// server answering "0" cannot make the download send requests in a tight loop.
inline constexpr Duration min_retry_delay = std::chrono::seconds(1);

inline constexpr std::string_view limits_requests_note = "server limits requests; using fewer, longer ones";

// What a failure leads to. Every failure the download meets, a failed probe round or a failed
// connection, ends in one of these.
enum class FailureOutcome : std::uint8_t {
    retry_later,   // the download goes on; the route, or the next probe round, tries again after `delay`
    drop_source,   // the link is given up (the route backs off) and the download goes on with the others
    end_download,  // the download ends with `error`
};

struct FailureVerdict {
    FailureOutcome outcome = FailureOutcome::retry_later;
    std::optional<EngineError> error;  // with end_download
    Duration delay{};                  // the wait before the next try; 0 when it may come at once
    bool limit_requests = false;       // 429: switch the scheduler to whole ranges (limit_requests)

    static FailureVerdict end(EngineError e) { return {FailureOutcome::end_download, std::move(e), {}, false}; }
};

// A probe round failed on every route; `e` is the error of the last route tried. Ends the
// download with `e` itself when it is not retryable, and with KeptFailing carrying its message
// once `give_up_after` has passed since `started`. Otherwise retry_later: `attempts` grows by
// one, `notes` become the single "probe failed: ..." note, and the delay is the server's
// Retry-After (at least min_retry_delay) or the jittered back-off for `attempts`, never below
// min_retry_delay.
FailureVerdict probe_round_failed(std::uint32_t& attempts, std::vector<std::string>& notes, const EngineError& e,
                                  Instant now, Instant started, std::optional<Duration> give_up_after);

// The retry side of one route's state in a running download.
struct RouteRetry {
    std::uint32_t failures = 0;              // failures in a row; 0 = healthy
    std::optional<Instant> last_failure_at;  // of the last retried failure
    std::uint64_t bytes_at_failure = 0;      // the route's received bytes at that failure
    Instant not_before{};                    // no connection opens on the route before it
    std::optional<std::string> error;        // the last connection error's text
    // The file offset the last failure stopped at, and `failures` as it counted there: a
    // failure at the same offset repeats it, whatever came in between.
    std::optional<std::uint64_t> failed_at;
    std::uint32_t failures_at_offset = 0;
};

// What a route back-off asks of the caller beyond the route's own state.
struct RouteBackOff {
    Duration delay{};
    // 429: the server limits requests. Switch the scheduler to whole ranges (limit_requests)
    // and add limits_requests_note once (add_note_once).
    bool limit_requests = false;
};

// A connection on the route failed with `e` (a retryable error or a dropped source).
// `others_running`: connections still running on the route, the failed one not counted;
// `route_bytes`: bytes received over the route so far; `at`: the file offset the failed answer
// stopped at, when known. Backs the tuner off on 429, 503 and 509 (hard for 429), counts the
// failure (failures within 0.3 s of the last count once; one at the offset of the last counts
// on from the failures there, even when bytes came in between, so that an answer cut at the
// same byte every time backs off further each time), and sets not_before = now + the delay.
RouteBackOff back_off_route(RouteRetry& route, Tuner& tuner, const EngineError& e, Instant now,
                            std::uint64_t others_running, std::uint64_t route_bytes,
                            std::optional<std::uint64_t> at = std::nullopt);

// One connection per range from now on: every chunk size unbounded, min_split at least 8 MiB,
// steal_unit at least 10 s. Called on the download's strand.
void limit_requests(Scheduler& scheduler);

// Appends `note` unless some note already contains `marker`; true when it was added.
bool add_note_once(std::vector<std::string>& notes, std::string_view note, std::string_view marker);

// A tick saw the route's received bytes grow from `seen_bytes` to `bytes`: when they also passed
// the bytes at the last failure, the route is healthy again (failures 0, error cleared).
void note_route_progress(RouteRetry& route, std::uint64_t seen_bytes, std::uint64_t bytes);

// After the machine slept: no back-off survives it.
void reset_after_sleep(RouteRetry& route, Instant now);

// The route runs at most one connection while it fails.
inline bool route_failing(const RouteRetry& route) { return route.failures > 0; }

// KeptFailing when `give_up_after` is set and no byte was written for longer than it: with
// `last_error`, or "no data received" when no connection error was recorded.
std::optional<EngineError> stalled_too_long(Instant now, Instant last_progress, std::optional<Duration> give_up_after,
                                            const std::optional<std::string>& last_error);

// Drops the refusal instants that are 60 s old or older; instants ahead are kept.
void prune_recent_failures(std::vector<Instant>& recent, Instant now);

inline constexpr std::string_view mirror_dropped_note = "a mirror stopped working and was dropped";

// What a download keeps about its links between worker ends.
struct LinkBook {
    std::vector<std::string>* notes = nullptr;  // the task's notes
    std::vector<Instant> recent_link_failures;  // refusals that led to a refresh, kept 60 s
    std::optional<std::string> last_error;      // the last connection error's text
};

// The route a failed worker ran on, as the task keeps it.
struct FailedRoute {
    RouteRetry& retry;
    Tuner& tuner;
    std::uint64_t others_running = 0;  // connections still running on it
    std::uint64_t bytes = 0;           // received over it so far
};

// What a worker that ended with `failed` and `error` leads to, from `end`'s source and generation: stale refusals from
// before a refresh are ignored (retry at once); FileChanged and Disk end the download; a refused link (401, 403, 404,
// 410) is refreshed through `refresh` (the source's link over the worker's route), at most three times within 60 s, and
// then dropped or, as the last source, ends the download with LinkExpired; a refresh that shows another size or range
// support ends it with FileChanged; other retryable errors back the route off; the rest ends the download. `size` and
// `resumable` are the download's. Every error's text becomes `book.last_error` and the route's error, except a stale
// refusal's.
boost::asio::awaitable<FailureVerdict> handle_worker_failure(const EngineError& error, const WorkerEnd& end,
                                                             std::deque<Source>& sources, LinkBook& book,
                                                             FailedRoute route, std::optional<std::uint64_t> size,
                                                             bool resumable, const Clock& clock,
                                                             const ProbeLink& refresh);

enum class NetworkWait : std::uint8_t {
    changed,     // the routes or the control value changed: read both again
    no_network,  // the routes updater is gone: fail with NoNetwork
};

// Waits while the route list is empty, for the first of: a change of the routes; a change of
// the control value; and, only when the routes' sender is already gone as the wait begins, 1 s
// (then no_network). A watch whose sender goes away during the wait is not waited on any more;
// when neither is left, the wait ends with `changed` so that the caller reads both again.
template <class Routes, class Control>
boost::asio::awaitable<NetworkWait> wait_for_network(WatchReceiver<Routes>& routes, WatchReceiver<Control>& control,
                                                     const Clock& clock) {
    using namespace boost::asio::experimental::awaitable_operators;
    const bool routes_closed = !routes.sender_alive();
    const Instant deadline = clock.now() + std::chrono::seconds(1);
    bool routes_open = !routes_closed;
    bool control_open = control.sender_alive();
    for (;;) {
        if (routes_open && control_open) {
            auto r = co_await (routes.changed() || control.changed());
            const bool value = std::visit([](bool b) { return b; }, r);
            if (value) co_return NetworkWait::changed;
            (r.index() == 0 ? routes_open : control_open) = false;
        } else if (routes_open) {
            if (co_await routes.changed()) co_return NetworkWait::changed;
            routes_open = false;
        } else if (control_open && routes_closed) {
            auto r = co_await (control.changed() || clock.sleep_until(deadline));
            if (r.index() == 1) co_return NetworkWait::no_network;
            if (std::get<0>(r)) co_return NetworkWait::changed;
            control_open = false;
        } else if (control_open) {
            if (co_await control.changed()) co_return NetworkWait::changed;
            control_open = false;
        } else if (routes_closed) {
            co_await clock.sleep_until(deadline);
            co_return NetworkWait::no_network;
        } else {
            co_return NetworkWait::changed;
        }
    }
}

// Sleeps until `deadline` or the first change of the control value, whichever comes first.
// True when the control value changed.
template <class Control>
boost::asio::awaitable<bool> wait_or_control(WatchReceiver<Control>& control, const Clock& clock, Instant deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (control.sender_alive()) {
        auto r = co_await (control.changed() || clock.sleep_until(deadline));
        if (r.index() == 0 && std::get<0>(r)) co_return true;
    }
    co_await clock.sleep_until(deadline);
    co_return false;
}

}  // namespace wendaro
