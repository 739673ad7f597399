#include "engine/download.hpp"

#include "engine/disk.hpp"
#include "engine/figures.hpp"
#include "engine/hash.hpp"
#include "engine/http.hpp"
#include "engine/journal_keeper.hpp"
#include "engine/limit.hpp"
#include "engine/name.hpp"
#include "engine/probe.hpp"
#include "engine/retry.hpp"
#include "engine/route_table.hpp"
#include "engine/runtime.hpp"
#include "engine/sched.hpp"
#include "engine/shared.hpp"
#include "engine/sources.hpp"
#include "engine/tuner.hpp"
#include "engine/worker.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/os/os_clock.hpp"
#include "platform/async/interval.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/strand_check.hpp"
#include "platform/base/saturate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr Duration sleep_gap = 5s;   // suspended time within one tick that counts as sleep
constexpr Duration limit_hold = 3s;  // a binding speed limit holds the tuner this long

// A wait that never ends by itself; it stands in for a disabled event of a select.
asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A worker's task that calls `starting` first (a test's seam).
asio::awaitable<WorkerEnd> starting_with(std::function<void()> starting, asio::awaitable<WorkerEnd> worker) {
    starting();
    co_return co_await std::move(worker);
}

// The probe's open response, kept for the first worker when it starts at byte 0.
struct KeptProbe {
    ConnectionSlot connection;
    HttpResponse response;
    std::optional<BindTarget> binding;
};

enum class Stop : std::uint8_t { none, pause, cancel, fatal, finished };

// Why the main loop ends, and with what.
struct StopState {
    Stop reason = Stop::none;
    std::optional<EngineError> error;  // with Stop::fatal
    bool at_once = false;              // a journal write failed: no last flush and no journal

    bool stopping() const { return reason != Stop::none; }
    // The first error stays; a later one can only add `at_once`.
    void fail(EngineError e, bool now = false) {
        if (reason != Stop::fatal) error = std::move(e);
        reason = Stop::fatal;
        at_once = at_once || now;
    }
};

// What every tick reads before it plans: the growth of the written bytes (progress), the
// machine's suspend since the last tick, and how long the disk writer's queue stayed full.
class TickGauges {
public:
    TickGauges(Instant now, std::uint64_t written, Duration suspended)
        : last_progress_(now), written_seen_(written), suspended_seen_(suspended) {}

    // True when the machine slept more than `sleep_gap` since the last call; then the progress
    // clock starts again at `now`.
    bool slept(Instant now, Duration suspended) {
        const Duration gap = suspended - suspended_seen_;
        suspended_seen_ = suspended;
        if (gap <= sleep_gap) return false;
        last_progress_ = now;
        return true;
    }
    // The bytes written since the last call; any growth counts as progress at `now`.
    std::uint64_t take_written(Instant now, std::uint64_t written) {
        const std::uint64_t grown = written > written_seen_ ? written - written_seen_ : 0;
        if (grown > 0) last_progress_ = now;
        written_seen_ = std::max(written_seen_, written);
        return grown;
    }
    // True on the 4th tick in a row with the queue more than 90% full; the count then starts over.
    bool disk_busy(double fill) {
        busy_ticks_ = fill > 0.9 ? busy_ticks_ + 1 : 0;
        if (busy_ticks_ < 4) return false;
        busy_ticks_ = 0;
        return true;
    }
    Instant last_progress() const { return last_progress_; }

private:
    Instant last_progress_;
    std::uint64_t written_seen_;
    Duration suspended_seen_;
    std::uint32_t busy_ticks_ = 0;
};

std::string link_text(const Url& url) { return std::string(url.href()); }

class DownloadTask {
public:
    DownloadTask(asio::any_io_executor strand, Job job, DownloadOptions options,
                 WatchReceiver<std::vector<Route>> routes, WatchReceiver<JobControl> control, ProgressSink sink,
                 DownloadSeams seams)
        : strand_(std::move(strand)),
          job_(std::move(job)),
          options_(std::move(options)),
          routes_(std::move(routes)),
          control_(std::move(control)),
          sink_(std::move(sink)),
          seams_(std::move(seams)),
          clock_(seams_.clock ? *seams_.clock : system_clock()) {
        if (!seams_.free_space) seams_.free_space = [](const std::filesystem::path& p) { return free_space(p); };
        if (!seams_.suspended) seams_.suspended = machine_suspended_time;
        if (!seams_.write_journal)
            seams_.write_journal = [](const std::filesystem::path& p, const Journal& j) { return write_journal(p, j); };
    }

    asio::awaitable<Result<Outcome, EngineError>> run();

private:
    // Every entry point and every resumption after a wait that may end on another thread runs
    // on the strand; debug builds stop where one does not.
    void on_strand() const { assert_running_in(strand_); }

    // Before the main loop.
    asio::awaitable<Result<std::optional<Outcome>, EngineError>> probe_until_ready();
    asio::awaitable<std::optional<EngineError>> probe_on_routes(const std::vector<Route>& routes);
    // Connections each route starts with.
    std::uint64_t starting_connections(std::size_t routes) const;
    // Starts opening the connections the routes start with, beyond the probe's.
    void open_spares();
    void cancel_before_start();
    Result<void, EngineError> prepare_files();
    // A fresh start that fails before its first journal leaves no partial file behind.
    void drop_fresh_files();

    // The main loop.
    asio::awaitable<Result<Outcome, EngineError>> main_loop();
    asio::awaitable<void> tick(JoinSet<WorkerEnd>& workers);
    // With nothing pending and no slot left: flush; finished when the flushed ranges cover the
    // file, otherwise the gaps go back to pending.
    asio::awaitable<void> check_completion();
    void sync_routes(JoinSet<WorkerEnd>& workers);
    // Returns how many workers it started.
    std::uint64_t plan(JoinSet<WorkerEnd>& workers, Instant now, bool disk_busy);
    void spawn_worker(JoinSet<WorkerEnd>& workers, RouteState& state, const std::string& route_id,
                      std::optional<FirstAssignment> first);
    asio::awaitable<void> on_worker_end(const Joined<WorkerEnd>& joined);
    asio::awaitable<void> admit_job_mirrors();
    void on_journal_saved(const std::optional<JournalFailure>& failure);
    asio::awaitable<void> abort_workers(JoinSet<WorkerEnd>& workers);
    asio::awaitable<Result<Outcome, EngineError>> finish();
    Journal journal_from_state(const RangeSet& done) const;
    Snapshot new_snapshot(Phase phase) const;
    Snapshot tick_snapshot(std::uint64_t done, std::uint64_t connections);
    std::optional<std::uint64_t> known_size() const;
    std::uint64_t running_connections() const;
    std::string display_name() const;

    const asio::any_io_executor strand_;  // the task and its workers run here
    Job job_;
    DownloadOptions options_;
    WatchReceiver<std::vector<Route>> routes_;
    WatchReceiver<JobControl> control_;
    ProgressSink sink_;
    DownloadSeams seams_;
    const Clock& clock_;

    ClientConfig client_;
    Instant started_{};
    std::vector<std::string> notes_;
    std::uint32_t attempts_ = 0;
    // The journal of an earlier run found at the start, which the probe and Cancel go by.
    std::optional<std::filesystem::path> resumable_journal_;

    std::optional<ProbeInfo> info_;
    std::optional<KeptProbe> kept_probe_;
    std::optional<BindTarget> probe_binding_;  // of the route the probe succeeded on
    // Connections opened ahead of the workers, and the tasks still opening them.
    std::shared_ptr<SparePool> spares_ = std::make_shared<SparePool>();
    std::optional<JoinSet<void>> opening_;
    std::optional<FileNames> names_;
    bool fresh_ = false;  // the partial file was created by this run
    // A second descriptor of the partial file, which keeps its lock after the disk writer has
    // closed its own: held until the task ends, so no other download takes the partial file up
    // while this one still hashes, moves or deletes it.
    FileHandle held_partial_;
    bool single_stream_ = false;
    std::optional<DiskHandle> disk_;
    std::optional<JournalKeeper> journal_;  // none with single_stream
    std::shared_ptr<DownloadShared> shared_;

    RouteTable route_table_;
    bool routes_dirty_ = true;
    bool routes_open_ = true;
    bool control_open_ = true;

    std::optional<RateMeter> meter_;  // written bytes over 0.5 s windows, for planning
    ShownRates shown_;                // the snapshot's rates, the download's and each route's
    std::optional<TickGauges> gauges_;
    std::optional<std::string> last_error_;
    LinkBook links_{&notes_, {}, {}};  // refusals that led to a link refresh
    StopState stop_;
};

asio::awaitable<Result<Outcome, EngineError>> DownloadTask::run() {
    on_strand();
    if (job_.urls.empty()) co_return EngineError::invalid_url("no url");
    client_.user_agent = options_.user_agent;
    client_.headers.assign(job_.headers.begin(), job_.headers.end());
    client_.origin = job_.urls.front();
    client_.connect_timeout = options_.connect_timeout;
    client_.header_timeout = options_.header_timeout;
    client_.runtime = options_.runtime;
    started_ = clock_.now();
    const std::string main_link = link_text(job_.urls.front());
    resumable_journal_ = job_.shown_name ? resumable_journal_path(job_.dir, main_link, *job_.shown_name)
                                         : resumable_journal_path(job_.dir, main_link);
    // An earlier run moved the finished file into place and stopped before the completion was
    // recorded: the file is there, so nothing is fetched again.
    if (job_.shown_name) {
        if (auto finished = finished_in_place(job_.dir, main_link, *job_.shown_name))
            co_return Outcome(Completed{finished->path, finished->size, finished->journal});
    }

    auto ready = co_await probe_until_ready();
    if (!ready) co_return std::move(ready).error();
    if (*ready) co_return std::move(**ready);

    if (auto prepared = prepare_files(); !prepared) {
        drop_fresh_files();
        co_return std::move(prepared).error();
    }
    open_spares();
    if (journal_ && !names_->resume) {
        if (auto first = co_await journal_->write_first(); !first) {
            drop_fresh_files();
            co_return std::move(first).error();
        }
    }
    co_await admit_job_mirrors();
    co_return co_await main_loop();
}

// Deletes what an earlier run left for this download: Cancel removes a download, and nothing of
// it may stay behind even when it stops before its files were chosen again.
void DownloadTask::cancel_before_start() {
    if (!resumable_journal_) return;
    std::filesystem::path partial = *resumable_journal_;
    const std::string name = partial.filename().string();
    partial.replace_filename(name.substr(0, name.size() - journal_suffix.size()));
    remove_unheld_files(partial, *resumable_journal_);
}

void DownloadTask::drop_fresh_files() {
    if (!fresh_ || !names_) return;
    remove_quietly(names_->journal);
    remove_quietly(names_->partial);
}

asio::awaitable<Result<std::optional<Outcome>, EngineError>> DownloadTask::probe_until_ready() {
    using R = Result<std::optional<Outcome>, EngineError>;
    for (;;) {
        const JobControl c = control_.borrow_and_update();
        if (c == JobControl::pause) co_return R(std::optional<Outcome>(Paused{}));
        if (c == JobControl::cancel) {
            cancel_before_start();
            co_return R(std::optional<Outcome>(Cancelled{}));
        }
        std::vector<Route> routes = routes_.borrow_and_update();
        if (routes.empty()) {
            sink_(new_snapshot(Phase::waiting_for_network));
            if (co_await wait_for_network(routes_, control_, clock_) == NetworkWait::no_network)
                co_return EngineError::no_network();
            continue;
        }
        sink_(new_snapshot(Phase::probing));
        auto failed = co_await probe_on_routes(routes);
        on_strand();
        if (!failed) co_return R(std::optional<Outcome>());

        FailureVerdict verdict = probe_round_failed(
            attempts_, notes_, *failed, clock_.now(), started_,
            options_.give_up_after ? std::optional<Duration>(*options_.give_up_after) : std::nullopt);
        if (verdict.outcome == FailureOutcome::end_download) co_return std::move(*verdict.error);
        sink_(new_snapshot(Phase::retrying));
        (void)co_await wait_or_control(control_, clock_, clock_.now() + verdict.delay);
    }
}

std::uint64_t DownloadTask::starting_connections(std::size_t routes) const {
    // Every route starts with its share of the download's connections, at least 8 of them, so
    // that the routes planned last are not left without connections at the start; never more
    // than a route may run.
    const std::uint64_t share = std::max<std::uint64_t>(8, options_.max_connections / std::max<std::size_t>(1, routes));
    return std::min({options_.initial_connections, share, std::max<std::uint64_t>(1, options_.connections_per_route)});
}

asio::awaitable<std::optional<EngineError>> DownloadTask::probe_on_routes(const std::vector<Route>& routes) {
    std::optional<EngineError> last;
    const Url& link = job_.urls.front();
    for (const Route& route : routes) {
        Result<ProbeInfo, EngineError> info = EngineError::cancelled();
        std::optional<KeptProbe> kept;
        if (resumable_journal_) {
            info = co_await probe(link, client_, route.bind);
        } else {
            ConnectionSlot slot;
            auto sent = co_await probe_request(slot, link, client_, route.bind, std::nullopt);
            if (!sent) {
                info = std::move(sent).error();
            } else {
                info = probe_info_from_headers(link, *sent, false, 0);
                const unsigned status = sent->response.status;
                // A 206 goes on only as a range of the file: not compressed, not chunked (a
                // chunked answer counts only once it is read to its end).
                const bool whole_range = status == 206 && info && info->resumable && slot && !body_is_chunked(*slot);
                if (info && (status == 200 || whole_range) && !(info->size && *info->size == 0) && slot)
                    kept = KeptProbe{std::move(slot), std::move(sent->response), route.bind};
            }
        }
        if (!info) {
            last = std::move(info).error();
            continue;
        }
        info_ = std::move(*info);
        kept_probe_ = std::move(kept);
        probe_binding_ = route.bind;
        co_return std::nullopt;
    }
    co_return last;
}

// Only an answer that shows a file several connections can share opens more than the probe's
// connection: a small file, an error, a redirect loop or a server without ranges needs one, and
// a burst of connections would overflow a small server's listen queue, whose lost SYNs wait a
// second for their retransmission. Each route then opens the connections it starts with, the
// probe's route one less while the probe's answer is kept for the first worker, and no more in
// all than the pending bytes give pieces: a route with a long round trip has them open when its
// workers start, and its workers wait for those still opening.
void DownloadTask::open_spares() {
    if (single_stream_ || options_.initial_connections < 2) return;
    const std::uint64_t pieces = shared_->with_scheduler([](Scheduler& s) { return s.pending_pieces(); });
    if (pieces < 2) return;
    std::uint64_t budget = pieces - 1;
    const std::vector<Route> routes = routes_.borrow();
    const std::uint64_t each = starting_connections(routes.size());
    opening_.emplace(strand_);
    for (const Route& route : routes) {
        const std::uint64_t own = kept_probe_ && route.bind == probe_binding_ ? 1 : 0;
        for (std::uint64_t k = own; k < each && budget > 0; ++k, --budget)
            opening_->spawn(open_spare(spares_, route.bind, job_.urls.front(), client_));
    }
}

Result<void, EngineError> DownloadTask::prepare_files() {
    notes_.clear();
    std::error_code ec;
    std::filesystem::create_directories(job_.dir, ec);
    if (ec) return EngineError::disk(IoError::from(ec));
    // A folder that takes no file fails with the system's reason, not with the free space,
    // which a read-only volume still reports.
    if (auto writable = check_writable_folder(job_.dir); !writable) return EngineError::disk(writable.error());
    NamingInput naming;
    naming.dir = job_.dir;
    naming.wanted_name = job_.file_name;
    naming.own_name = job_.shown_name;
    naming.main_link = link_text(job_.urls.front());
    naming.suggested_name = info_->file_name;
    naming.size = info_->size;
    naming.etag = info_->etag;
    naming.last_modified = info_->last_modified;
    naming.resumable = info_->resumable;
    auto chosen = choose_file_names(naming);
    if (!chosen) return EngineError::disk(std::move(chosen).error());
    names_ = std::move(*chosen);
    fresh_ = !names_->resume;
    auto held = duplicate_handle(names_->file);
    if (!held) return EngineError::disk(std::move(held).error());
    held_partial_ = std::move(*held);
    RangeSet done = names_->resume ? names_->resume->done : RangeSet{};
    // A new name reaches the manager before any file of it exists, so that the next run, even
    // after a crash, finds the files under it.
    if (names_->name != display_name()) {
        Snapshot named = new_snapshot(Phase::probing);
        named.file_name = names_->name;
        named.size = info_->size;
        named.done = done.total();
        sink_(std::move(named));
    }
    single_stream_ = !info_->resumable || !info_->size;
    if (info_->size && single_stream_) notes_.push_back("server does not support resuming; using one connection");

    if (info_->size) {
        // The partial file may hold more than the journal lists (bytes written after its last
        // save, or before a write failed for want of space): only blocks it lacks are needed.
        auto facts = file_facts(names_->file);
        if (!facts) return EngineError::disk(std::move(facts).error());
        const std::uint64_t held_bytes = std::max(done.total(), names_->resume ? facts->allocated : 0);
        const std::uint64_t need = *info_->size - std::min(*info_->size, held_bytes);
        if (auto available = seams_.free_space(job_.dir); available && *available < need)
            return EngineError::no_space(need, *available);
    }
    auto file = size_partial_file(std::move(names_->file), info_->size, false);
    if (!file) return EngineError::disk(std::move(file).error());
    const std::size_t threshold = std::max<std::size_t>(options_.write_buffer, 16384);
    auto disk = spawn_disk_writer(std::move(*file), done, threshold + 65536, seams_.before_disk_write);
    if (!disk) return EngineError::disk(std::move(disk).error());
    disk_ = std::move(*disk);

    RangeSet pending;
    if (info_->size) {
        pending = done.gaps(*info_->size);
    } else {
        pending.insert(0, open_answer_end);
    }
    Scheduler scheduler;
    scheduler.pending = std::move(pending);
    scheduler.min_chunk = options_.min_chunk;
    scheduler.max_chunk = options_.max_chunk;
    scheduler.default_chunk = options_.default_chunk;
    scheduler.chunk_secs = options_.chunk_secs;
    scheduler.min_split = options_.min_split;
    scheduler.steal_unit = options_.steal_unit;
    scheduler.fair_share = options_.fair_share;
    if (single_stream_) {
        // One connection takes everything.
        scheduler.max_chunk = u64_max;
        scheduler.default_chunk = u64_max;
        scheduler.min_split = u64_max >> 1;
        scheduler.tail_splits = false;
    }
    shared_ = std::make_shared<DownloadShared>(info_->size, options_, client_, *disk_, single_stream_,
                                               std::move(scheduler), clock_);
    shared_->strand = strand_;
    shared_->sources.emplace_back(job_.urls.front(), info_->url, info_->etag, info_->last_modified,
                                  info_->etag_confirmed, info_->last_modified_strong);
    shared_->spares = spares_;

    if (!single_stream_)
        journal_.emplace(strand_, clock_, *disk_, names_->journal, journal_from_state({}), seams_.write_journal,
                         options_.journal_interval);
    return {};
}

Journal DownloadTask::journal_from_state(const RangeSet& done) const {
    Journal j;
    j.version = 1;
    for (const auto& u : job_.urls) j.urls.push_back(link_text(u));
    j.size = info_->size;
    j.etag = info_->etag;
    j.last_modified = info_->last_modified;
    j.file_name = names_->name;
    j.done = done;
    return j;
}

std::string DownloadTask::display_name() const {
    if (job_.shown_name) return *job_.shown_name;
    if (job_.file_name) return *job_.file_name;
    return name_from_url(job_.urls.front()).value_or("");
}

Snapshot DownloadTask::new_snapshot(Phase phase) const {
    Snapshot s;
    s.phase = phase;
    s.file_name = display_name();
    s.notes = notes_;
    s.verdict = Verdict::network;
    s.resumable = true;
    s.sources = 1;
    return s;
}

std::optional<std::uint64_t> DownloadTask::known_size() const {
    if (info_ && info_->size) return info_->size;
    if (shared_) {
        const std::uint64_t found = shared_->found_size.load();
        if (found != no_value_u64) return found;
    }
    return std::nullopt;
}

std::uint64_t DownloadTask::running_connections() const { return route_table_.running_connections(); }

void DownloadTask::sync_routes(JoinSet<WorkerEnd>& workers) {
    const std::vector<Route> routes = clone_routes(routes_.borrow_and_update());
    routes_dirty_ = false;
    const Instant now = clock_.now();
    const std::uint64_t starting = starting_connections(routes.size());
    auto fresh_tuner = [&] {
        return single_stream_ ? Tuner::single_stream(now) : Tuner::start(now, options_.connections_per_route, starting);
    };
    for (TaskId orphan : route_table_.sync(routes, fresh_tuner, options_.tick, now)) workers.abort(orphan);
}

void DownloadTask::spawn_worker(JoinSet<WorkerEnd>& workers, RouteState& state, const std::string& route_id,
                                std::optional<FirstAssignment> first) {
    std::size_t source = 0;
    if (!first) {
        std::uint64_t best = u64_max;
        bool any = false;
        for (std::size_t i = 0; i < shared_->sources.size(); ++i) {
            const Source& s = shared_->sources[i];
            if (s.dropped.load()) continue;
            const std::uint64_t a = s.active.load();
            if (!any || a < best) {
                best = a;
                source = i;
                any = true;
            }
        }
    }
    WorkerTicket ticket(shared_, state.use, source);
    if (first) ticket.hold(first->assignment.id);
    auto worker = connection_worker(std::move(ticket), std::move(first));
    TaskId id = workers.spawn(seams_.worker_starting ? starting_with(seams_.worker_starting, std::move(worker))
                                                     : std::move(worker));
    route_table_.add_worker(id, route_id);
}

std::uint64_t DownloadTask::plan(JoinSet<WorkerEnd>& workers, Instant now, bool disk_busy) {
    DownloadShared& shared = *shared_;
    const double download_rate = meter_ ? rate_meter_update(*meter_, now) : 0.0;
    // Work available: pending chunks, or running ranges worth splitting.
    std::uint64_t work = shared.with_scheduler([&](Scheduler& s) -> std::uint64_t {
        if (!s.pending.empty()) return s.pending_pieces();
        std::uint64_t running = 0;
        for (const auto& [id, slot] : s.slots) running += slot.remaining();
        if (download_rate > 0 && static_cast<double>(running) < 1.5 * download_rate) return 0;
        return s.stealable_count();
    });
    std::uint64_t connections = running_connections();
    const std::uint64_t limit = single_stream_ ? 1 : options_.max_connections;
    std::uint64_t spawned = 0;

    if (kept_probe_) {
        KeptProbe kept = std::move(*kept_probe_);
        kept_probe_.reset();
        for (const std::string& id : route_table_.order()) {
            RouteState& st = route_table_.at(id);
            if (st.use->route.bind != kept.binding) continue;
            auto a = shared.with_scheduler([](Scheduler& s) { return s.assign(0.0); });
            if (a && a->start == 0) {
                spawn_worker(workers, st, id,
                             FirstAssignment{*a, std::move(kept.connection), std::move(kept.response)});
                ++spawned;
                ++connections;
                if (work > 0) --work;
            } else if (a) {
                const std::uint64_t aid = a->id;
                shared.with_scheduler([aid](Scheduler& s) { s.release(aid); });
            }
            break;
        }
    }

    const std::uint64_t global_limit = options_.limiter->limit();
    // Every route keeps room for one connection within the limit, so that one whose
    // connections failed, or that came back, is not shut out by the others growing into its
    // place: the others' targets leave it that connection, and a route without any may open its
    // first one while the limit is reached, until another route's worker gives its place back.
    const std::vector<std::string>& order = route_table_.order();
    const bool room_for_each = limit >= order.size();
    std::vector<std::uint64_t> planned;
    std::uint64_t held = 0;  // connections of every route, one for a route without any
    for (const std::string& id : order) {
        planned.push_back(route_table_.at(id).use->active.load());
        held += std::max<std::uint64_t>(1, planned.back());
    }
    // The workers to start on each route, started once all are counted: a worker may ask for
    // its work as soon as it is started, and each takes its share of the pending bytes.
    std::vector<std::pair<RouteState*, const std::string*>> starts;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& id = order[i];
        RouteState& st = route_table_.at(id);
        const std::uint64_t b = st.use->bytes.load();
        note_route_progress(st.retry, st.seen_bytes, b);
        st.meter.bytes += b - st.seen_bytes;
        st.tuner_meter.bytes += b - st.seen_bytes;
        st.seen_bytes = b;
        if (disk_busy) st.tuner.halve_for_disk(now);
        const double rate = rate_meter_update(st.meter, now);
        const double window_rate = st.meter.last;
        const std::uint64_t route_limit = st.use->route.limiter->limit();
        if ((route_limit != 0 && std::max(rate, window_rate) >= 0.6 * static_cast<double>(route_limit)) ||
            (global_limit != 0 && download_rate >= 0.6 * static_cast<double>(global_limit)))
            st.limited_until = now + limit_hold;
        observe_route(st.tuner, st.tuner_meter, now, st.use->active.load(), work == 0 || now < st.limited_until);
        const std::uint64_t others = held - std::max<std::uint64_t>(1, planned[i]);
        const std::uint64_t room = room_for_each ? std::max<std::uint64_t>(1, limit - std::min(limit, others)) : limit;
        st.use->target.store(std::min(st.tuner.effective_target(), room));
        if (now < st.retry.not_before) continue;
        const std::uint64_t effective = route_failing(st.retry) ? 1 : st.use->target.load();
        for (std::uint64_t& active = planned[i];
             active < effective && (connections < limit || (room_for_each && active == 0)) && work > 0; ++active) {
            if (active > 0) ++held;
            starts.emplace_back(&st, &id);
            ++connections;
            --work;
        }
    }
    shared.with_scheduler([&](Scheduler& s) { s.newcomers = starts.size(); });
    for (const auto& [st, id] : starts) spawn_worker(workers, *st, *id, std::nullopt);
    return spawned + starts.size();
}

asio::awaitable<void> DownloadTask::on_worker_end(const Joined<WorkerEnd>& joined) {
    on_strand();
    const std::optional<std::string> route_id = route_table_.take_worker(joined.id);
    if (joined.error && !joined.aborted)
        report("download worker", "ended by an exception: " + exception_text(joined.error));
    if (joined.aborted || !joined.value) co_return;
    const WorkerEnd& end = *joined.value;
    if (end.kind != WorkerEndKind::failed || !end.error) co_return;
    RouteState* found = route_id ? route_table_.find(*route_id) : nullptr;
    if (!found) co_return;
    RouteState& state = *found;
    const std::optional<BindTarget> binding = state.use->route.bind;
    ProbeLink refresh = [this, binding](const Url& link) -> asio::awaitable<Result<ProbeInfo, EngineError>> {
        co_return co_await probe(link, client_, binding);
    };
    links_.last_error = last_error_;
    // A link refresh is awaited here: no tick and no other event is handled meanwhile.
    const FailureVerdict verdict = co_await handle_worker_failure(
        *end.error, end, shared_->sources, links_,
        FailedRoute{state.retry, state.tuner, state.use->active.load(), state.use->bytes.load()}, info_->size,
        !single_stream_, clock_, refresh);
    last_error_ = links_.last_error;
    if (verdict.limit_requests) shared_->with_scheduler([](Scheduler& s) { limit_requests(s); });
    if (verdict.outcome == FailureOutcome::end_download) stop_.fail(*verdict.error);
}

asio::awaitable<void> DownloadTask::admit_job_mirrors() {
    if (single_stream_ || job_.urls.size() < 2) co_return;
    // Mirrors are probed and sampled over the first route of the list, unbound for the system
    // route or when there is none.
    const std::vector<Route> routes = routes_.borrow();
    const std::optional<BindTarget> binding = routes.empty() ? std::nullopt : routes.front().bind;
    ProbeLink probe_link = [this, binding](const Url& link) -> asio::awaitable<Result<ProbeInfo, EngineError>> {
        co_return co_await probe(link, client_, binding);
    };
    SampleLink sample = [this, binding](const Url& link, std::uint64_t start,
                                        std::uint64_t len) -> asio::awaitable<Result<std::string, EngineError>> {
        co_return co_await sample_range_request(binding, start, len, link, client_);
    };
    const std::vector<Url> mirrors(job_.urls.begin() + 1, job_.urls.end());
    co_await admit_mirrors(mirrors, *info_, shared_->sources, notes_, std::move(probe_link), std::move(sample));
}

// A save's failure stops the download; one whose journal write failed stops it at once. At a
// cancel or at the finish the journal goes anyway.
void DownloadTask::on_journal_saved(const std::optional<JournalFailure>& failure) {
    on_strand();
    if (!failure || stop_.reason == Stop::cancel || stop_.reason == Stop::finished) return;
    stop_.fail(failure->error, failure->write_failed);
}

Snapshot DownloadTask::tick_snapshot(std::uint64_t done, std::uint64_t connections) {
    TickFigures f;
    f.now = clock_.now();
    f.file_name = names_->name;
    f.probe_size = info_->size;
    f.found_size = shared_->found_size.load();
    f.done = done;
    // The planning meter closes a window that is due by now as well, as plan() does.
    rate_meter_update(*meter_, f.now);
    f.connections = connections;
    std::vector<ShownRates::Received> received;
    for (const std::string& id : route_table_.order()) {
        RouteState* found = route_table_.find(id);
        if (!found) continue;
        RouteState& st = *found;
        RouteFigures r{st.use->route.id,      st.use->route.label,
                       st.use->route.gateway, st.use->route.limiter->limit(),
                       st.use->bytes.load(),  0.0,
                       st.use->active.load(), st.retry.failures,
                       st.retry.error,        st.tuner};
        received.push_back({r.id, r.bytes});
        f.routes.push_back(std::move(r));
    }
    shown_.observe(f.now, done, std::move(received));
    f.rate = shown_.rate();
    for (std::size_t i = 0; i < f.routes.size(); ++i) f.routes[i].rate = shown_.route_rates()[i];
    if (info_->size) f.written = disk_->shared->written_ranges();
    f.map_blocks = static_cast<unsigned>(options_.map_blocks);
    f.single_stream = single_stream_;
    f.global_limit = options_.limiter->limit();
    f.sources = 0;
    for (const Source& src : shared_->sources)
        if (!src.dropped.load()) ++f.sources;
    f.steals = shared_->with_scheduler([](Scheduler& sch) { return sch.steals; });
    f.flush_ms = journal_ ? journal_->flush_ms() : 0;
    f.notes = notes_;
    return wendaro::tick_snapshot(f);
}

asio::awaitable<void> DownloadTask::check_completion() {
    on_strand();
    const bool idle = shared_->with_scheduler([](Scheduler& s) { return s.slots.empty() && s.pending.empty(); });
    if (idle && known_size()) {
        auto flushed = co_await disk_flush(*disk_);
        if (!flushed) {
            stop_.fail(EngineError::disk(std::move(flushed).error()));
            co_return;
        }
        RangeSet gaps = flushed->gaps(*known_size());
        if (gaps.empty()) {
            // The last report shows the whole file and every route's final bytes, even when
            // the download took less than a tick.
            stop_.reason = Stop::finished;
            sink_(tick_snapshot(flushed->total(), running_connections()));
            co_return;
        }
        shared_->with_scheduler([&](Scheduler& s) {
            for (const auto& g : gaps.ranges) s.pending.insert(g.start, g.end);
        });
    }
}

asio::awaitable<void> DownloadTask::tick(JoinSet<WorkerEnd>& workers) {
    on_strand();
    const Instant now = clock_.now();
    if (gauges_->slept(now, seams_.suspended())) {
        // Connections do not survive a suspend; start them afresh, with no back-off.
        workers.abort_all();
        route_table_.reset_after_sleep(now);
        co_return;
    }

    const std::uint64_t written = disk_->shared->written_bytes();
    meter_->bytes += gauges_->take_written(now, written);

    const double fill = 1.0 - static_cast<double>(disk_queue_free(*disk_)) / static_cast<double>(disk_queue_capacity);
    const bool disk_busy = gauges_->disk_busy(fill);
    const std::uint64_t ttfb = shared_->best_ttfb_us.load();
    const bool even = route_table_.any_pays_off();
    shared_->with_scheduler([&](Scheduler& s) {
        s.age_slots(options_.tick);
        if (ttfb != no_value_u64) s.latency = std::min(5.0, static_cast<double>(ttfb) / 1e6);
        s.even_split = even;
    });

    const std::uint64_t connections_before = running_connections();
    const std::uint64_t spawned = plan(workers, now, disk_busy);

    co_await check_completion();
    if (stop_.stopping()) co_return;

    // The save runs on the disk writer's thread; its end is an event of the main loop.
    if (journal_ && journal_->due(clock_.now())) journal_->save();

    const std::optional<Duration> give_up =
        options_.give_up_after ? std::optional<Duration>(*options_.give_up_after) : std::nullopt;
    if (auto stalled = stalled_too_long(now, gauges_->last_progress(), give_up, last_error_)) {
        stop_.fail(std::move(*stalled));
        co_return;
    }
    sink_(tick_snapshot(written, connections_before + spawned));
}

asio::awaitable<void> DownloadTask::abort_workers(JoinSet<WorkerEnd>& workers) {
    workers.abort_all();
    for (;;) {
        auto joined = co_await workers.join_next();
        if (!joined) break;
    }
    route_table_.forget_workers();
}

asio::awaitable<Result<Outcome, EngineError>> DownloadTask::main_loop() {
    auto executor = co_await asio::this_coro::executor;
    JoinSet<WorkerEnd> workers(executor);
    IntervalTimer timer(clock_, options_.tick);
    meter_.emplace(Duration(500ms), clock_.now());
    shown_ = ShownRates();
    shown_.observe(clock_.now(), disk_->shared->written_bytes(), {});
    gauges_.emplace(clock_.now(), disk_->shared->written_bytes(), seams_.suspended());
    if (journal_) journal_->start(clock_.now());
    sync_routes(workers);

    while (!stop_.stopping()) {
        if (routes_dirty_) sync_routes(workers);
        // The events of one round; a closed watch, an empty join set and a journal without a
        // save under way are left out. The race drops the results of the waits that complete
        // in the same turn as the one that wins, so every wait here only tells that its event
        // is there and takes nothing: the ticks, the workers' ends and the journal's end are
        // taken after the round, whichever wait won it.
        auto tick_due = [&]() -> asio::awaitable<bool> { co_return co_await timer.due(); };
        auto worker_ended = [&]() -> asio::awaitable<bool> {
            if (workers.empty()) {
                co_await never();
                co_return false;
            }
            co_return co_await workers.ready();
        };
        auto watch_control = [&]() -> asio::awaitable<bool> {
            if (!control_open_) {
                co_await never();
                co_return false;
            }
            co_return co_await control_.newer();
        };
        auto watch_routes = [&]() -> asio::awaitable<bool> {
            if (!routes_open_) {
                co_await never();
                co_return false;
            }
            co_return co_await routes_.newer();
        };
        auto drained = [&]() -> asio::awaitable<bool> {
            co_await shared_->drained.notified();
            co_return true;
        };
        auto journal_saved = [&]() -> asio::awaitable<bool> {
            if (!journal_ || !journal_->saving()) {
                co_await never();
                co_return false;
            }
            co_return co_await journal_->save_ended();
        };
        enum Event : std::size_t {
            tick_event,
            worker_event,
            control_event,
            routes_event,
            drained_event,
            journal_event
        };
        auto event = co_await (tick_due() || worker_ended() || watch_control() || watch_routes() || drained() ||
                               journal_saved());
        on_strand();
        switch (event.index()) {
            case control_event:
                if (!std::get<control_event>(event)) {
                    control_open_ = false;
                } else if (JobControl c = control_.borrow_and_update(); c == JobControl::pause) {
                    stop_.reason = Stop::pause;
                } else if (c == JobControl::cancel) {
                    stop_.reason = Stop::cancel;
                }
                break;
            case routes_event:
                if (!std::get<routes_event>(event)) routes_open_ = false;
                routes_dirty_ = true;
                break;
            case drained_event: co_await check_completion(); break;
            case tick_event:
            case worker_event:
            case journal_event: break;  // taken below
        }
        // Every end that is there, before the tick plans: a failed connection's back-off then
        // holds for the connections the tick would open.
        while (!stop_.stopping()) {
            auto joined = workers.try_join();
            if (!joined) break;
            co_await on_worker_end(*joined);
        }
        if (journal_) {
            if (auto saved = journal_->take_saved()) on_journal_saved(journal_->finish(*saved));
        }
        if (!stop_.stopping() && timer.take()) co_await tick(workers);
    }

    co_await abort_workers(workers);
    on_strand();
    // The save under way ends first: nothing may write the journal after the steps below.
    if (journal_) on_journal_saved(co_await journal_->settle());
    switch (stop_.reason) {
        case Stop::cancel:
            co_await disk_close(*disk_);
            remove_quietly(names_->journal);
            remove_quietly(names_->partial);
            co_return Outcome(Cancelled{});
        case Stop::finished: co_return co_await finish();
        default: break;
    }
    if (stop_.at_once) co_return std::move(*stop_.error);  // the disk handle goes without a flush
    if (journal_) {
        co_await journal_->write_last();
        co_await disk_close(*disk_);
    } else {
        co_await disk_close(*disk_);
        remove_quietly(names_->partial);
    }
    if (stop_.reason == Stop::pause) co_return Outcome(Paused{});
    co_return std::move(*stop_.error);
}

asio::awaitable<Result<Outcome, EngineError>> DownloadTask::finish() {
    on_strand();
    if (journal_) {
        // The journal lists the whole file from here on: a stop while the file is hashed or
        // moved finds every byte done, not the bytes of the last save.
        FlushedThen last = co_await journal_->flush_then_write();
        if (!last.flushed) co_return EngineError::disk(std::move(last.flushed).error());
        if (!last.then)
            report("download", "journal not written: " + names_->journal.string() + ": " + last.then.error().text);
    } else {
        auto flushed = co_await disk_flush(*disk_);
        if (!flushed) co_return EngineError::disk(std::move(flushed).error());
    }
    co_await disk_close(*disk_);
    const std::uint64_t size = *known_size();

    std::optional<ChecksumSpec> expected = job_.checksum;
    if (!expected && info_->checksum) expected = ChecksumSpec{*info_->checksum, HashAlgo::sha256};
    if (expected) {
        Snapshot s = new_snapshot(Phase::verifying);
        s.size = size;
        s.done = size;
        s.file_name = names_->name;
        s.resumable = !single_stream_;
        sink_(std::move(s));
        BlockingPool& pool = options_.runtime->hash_pool();
        const std::filesystem::path partial = names_->partial;
        const HashAlgo algo = expected->algo;
        // A named callable: g++ 12 destroys some temporaries of a co_await operand twice.
        auto hash = [partial, algo] { return hash_file(partial, algo); };
        auto digest = co_await pool.run(std::move(hash));
        if (!digest) co_return EngineError::disk(std::move(digest).error());
        if (*digest != expected->hex) {
            remove_quietly(names_->journal);
            remove_quietly(names_->partial);
            co_return EngineError::checksum_mismatch(expected->hex, *digest);
        }
    }
    // Only this download moves or deletes its partial file while it holds the lock; a file
    // that is not it any more (another account replaced it in a folder open to others) is
    // not moved into place.
    if (!names_file(names_->partial, held_partial_))
        co_return EngineError::disk(IoError::own("partial file replaced: " + names_->partial.string()));
    auto moved = move_to_free_name(names_->partial, job_.dir, names_->name);
    if (!moved) co_return EngineError::disk(std::move(moved).error());
    if (!journal_) co_return Outcome(Completed{*moved, size, {}});
    // The journal stays until the completion is recorded (by whoever runs the download), so a
    // stop before that finds the file in place; it names the file as it was moved.
    if (moved->filename() != names_->name) {
        Journal moved_journal = journal_from_state(RangeSet{});
        moved_journal.done.insert(0, size);
        moved_journal.file_name = moved->filename().string();
        if (auto written = seams_.write_journal(names_->journal, moved_journal); !written)
            report("download", "journal not written: " + names_->journal.string() + ": " + written.error().text);
    }
    co_return Outcome(Completed{*moved, size, names_->journal});
}

}  // namespace

Duration machine_suspended_time() { return std::chrono::duration_cast<Duration>(time_suspended_since_boot()); }

boost::asio::awaitable<Result<Outcome, EngineError>> run_download(Job job, DownloadOptions options,
                                                                  WatchReceiver<std::vector<Route>> routes,
                                                                  WatchReceiver<JobControl> control,
                                                                  ProgressSink sink) {
    return run_download(std::move(job), std::move(options), std::move(routes), std::move(control), std::move(sink),
                        DownloadSeams{});
}

boost::asio::awaitable<Result<Outcome, EngineError>> run_download(Job job, DownloadOptions options,
                                                                  WatchReceiver<std::vector<Route>> routes,
                                                                  WatchReceiver<JobControl> control, ProgressSink sink,
                                                                  DownloadSeams seams) {
    // The task and its workers share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = std::make_shared<DownloadTask>(strand, std::move(job), std::move(options), std::move(routes),
                                               std::move(control), std::move(sink), std::move(seams));
    auto body = [](std::shared_ptr<DownloadTask> t) -> asio::awaitable<Result<Outcome, EngineError>> {
        co_return co_await t->run();
    };
    co_return co_await asio::co_spawn(strand, body(task), asio::use_awaitable);
}

}  // namespace wendaro
