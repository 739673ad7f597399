// What one running download shares between its download task and its connection workers:
// `DownloadShared` (one per running download), `Source` (one per link in use), `RouteUse` (one
// per route in use) and `WorkerEnd` (what a worker hands back when it ends). Values, atomic
// counters only; the logic lives in the download task and the worker.
//
// Threads: the task and every worker of a download run on the download's strand, and so does
// every use of the scheduler, the sources' links and the spare connections: they need no lock.
// Debug builds check that with `strand` when it is set. The counters stay atomics, read by the
// task's figures and written by the workers.
// Ownership: DownloadShared and RouteUse are shared by reference count between the task and
// the workers; sources live inside DownloadShared.
#pragma once

#include "engine/disk.hpp"
#include "engine/errors.hpp"
#include "engine/http.hpp"
#include "engine/job.hpp"
#include "engine/request.hpp"
#include "engine/routes.hpp"
#include "engine/sched.hpp"
#include "engine/spares.hpp"
#include "net/lib.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/strand_check.hpp"
#include "platform/base/url.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {

inline constexpr std::uint64_t no_value_u64 = std::numeric_limits<std::uint64_t>::max();

// If-Range by entity tag: not yet compared, matched (sent as the validator), differed.
enum class EtagState : std::uint8_t { unknown = 0, matched = 1, differed = 2 };

// One link of a download as its connections use it.
class Source {
public:
    Source(Url link, Url effective, std::optional<std::string> etag, std::optional<std::string> last_modified,
           bool etag_confirmed, bool last_modified_strong = false)
        : link(std::move(link)),
          etag(std::move(etag)),
          last_modified(std::move(last_modified)),
          last_modified_strong(last_modified_strong),
          etag_state(static_cast<std::uint8_t>(etag_confirmed ? EtagState::matched : EtagState::unknown)),
          effective_(std::move(effective)) {}

    const Url link;  // as given in the job
    // The validators responses are checked against (copies of the probe's).
    const std::optional<std::string> etag;
    const std::optional<std::string> last_modified;
    const bool last_modified_strong;  // a date If-Range may carry (see ProbeInfo)

    std::atomic<std::uint64_t> active{0};      // workers now using this source
    std::atomic<std::uint64_t> generation{0};  // grows with every successful link refresh
    std::atomic<bool> dropped{false};          // no new worker; a worker using it stops
    std::atomic<std::uint8_t> etag_state;      // an EtagState

    // The final link after redirects, which workers request; a refresh replaces it.
    Url effective_link() const { return effective_; }
    void set_effective_link(Url link) { effective_ = std::move(link); }

private:
    Url effective_;
};

// Lowers `cell` to `v` unless it already holds less.
inline void lower_atomic(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
    std::uint64_t seen = cell.load();
    while (v < seen && !cell.compare_exchange_weak(seen, v)) {}
}

// One route as one download uses it.
struct RouteUse {
    explicit RouteUse(Route r) : route(std::move(r)) {}
    const Route route;                     // with its optional binding and its network limiter
    std::atomic<std::uint64_t> bytes{0};   // bytes received over this route for this download
    std::atomic<std::uint64_t> active{0};  // connections now running on it
    std::atomic<std::uint64_t> target{1};  // effective connection target, published every tick
    // Connections that gave back the rest of their assignment because the route runs more than
    // its target, and end once they have handed on what they took.
    std::atomic<std::uint64_t> leaving{0};
    // A connection of this route runs beyond the target, not counting those already leaving.
    bool over_target() const { return active.load() > target.load() + leaving.load(); }
    // Time to first byte of a request on an open connection of this route (µs), about one round
    // trip with the queues it meets under load: each request's weighs a quarter (a request on a
    // new connection counts half its time, which held a connect too); no_value_u64 until one
    // is measured.
    std::atomic<std::uint64_t> ttfb_us{no_value_u64};
    void note_ttfb(std::uint64_t us) {
        const std::uint64_t old = ttfb_us.load();
        ttfb_us.store(old == no_value_u64 ? us : old - old / 4 + us / 4);
    }
};

struct DownloadShared {
    DownloadShared(std::optional<std::uint64_t> size, DownloadOptions options, ClientConfig client, DiskHandle disk,
                   bool single_stream, Scheduler scheduler, const Clock& clock)
        : clock(clock),
          size(size),
          options(std::move(options)),
          client(std::move(client)),
          disk(std::move(disk)),
          single_stream(single_stream),
          scheduler_(std::move(scheduler)) {}

    const Clock& clock;                       // every time the workers read or sleep on
    const std::optional<std::uint64_t> size;  // what the probe reported
    const DownloadOptions options;            // the limiter inside is shared, not copied
    LimitShare limit_share{options.limiter};  // this download's part of the global limit
    const ClientConfig client;
    const DiskHandle disk;
    // Main link first, then the admitted mirrors in the job's order; fixed once workers run.
    std::deque<Source> sources;
    const bool single_stream;  // one connection without ranges

    // Smallest time to first byte any connection measured (µs); no_value_u64 until one is.
    std::atomic<std::uint64_t> best_ttfb_us{no_value_u64};
    // Length of a body of unknown size once a worker reached its end; no_value_u64 until then.
    std::atomic<std::uint64_t> found_size{no_value_u64};

    // Lowers best_ttfb_us to `us` unless it is already lower.
    void lower_best_ttfb(std::uint64_t us) { lower_atomic(best_ttfb_us, us); }

    // The download's strand; empty where a test drives the workers on one thread.
    boost::asio::any_io_executor strand;

    // Runs `fn(Scheduler&)`; `fn` must not wait.
    template <class Fn>
    decltype(auto) with_scheduler(Fn&& fn) {
        if (strand) assert_running_in(strand);
        return fn(scheduler_);
    }

    // Notified when a release leaves the scheduler without slots and without pending bytes, so
    // that the download task checks for completion at once instead of at its next tick.
    Notify drained;

    // Scheduler::release; notifies `drained` when that was the last work. Called as a worker's
    // frame unwinds, which may be where its io_context is destroyed: it checks no strand.
    void release_assignment(std::uint64_t id) {
        scheduler_.release(id);
        if (scheduler_.slots.empty() && scheduler_.pending.empty()) drained.notify_one();
    }

    // Connections opened ahead for the workers, by route.
    std::shared_ptr<SparePool> spares = std::make_shared<SparePool>();

private:
    Scheduler scheduler_;
};

enum class WorkerEndKind : std::uint8_t {
    finished,  // no more work, or its source was dropped
    released,  // its route had more connections than its target
    failed,
};

struct WorkerEnd {
    WorkerEndKind kind = WorkerEndKind::finished;
    std::optional<EngineError> error;        // set for failed
    std::size_t source = 0;                  // index of the source the worker used
    std::uint64_t generation = 0;            // the source's generation when its last assignment began
    std::optional<std::uint64_t> failed_at;  // failed: the file offset its last answer stopped at
};

}  // namespace wendaro
