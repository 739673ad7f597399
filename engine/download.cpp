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
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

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
    TickGauges() = default;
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
    Instant last_progress_{};
    std::uint64_t written_seen_ = 0;
    Duration suspended_seen_{};
    std::uint32_t busy_ticks_ = 0;
};

std::string link_text(const Url& url) { return std::string(url.href()); }

// What a download has from its start to its end: its inputs, its request settings and the
// notes it shows.
struct DownloadContext {
    DownloadContext(asio::any_io_executor strand_, Job job_, DownloadOptions options_,
                    WatchReceiver<std::vector<Route>> routes_, WatchReceiver<JobControl> control_, ProgressSink sink_,
                    DownloadSeams seams_)
        : strand(std::move(strand_)),
          job(std::move(job_)),
          options(std::move(options_)),
          routes(std::move(routes_)),
          control(std::move(control_)),
          sink(std::move(sink_)),
          seams(std::move(seams_)),
          clock(seams.clock ? *seams.clock : system_clock()) {
        if (!seams.free_space) seams.free_space = [](const std::filesystem::path& p) { return free_space(p); };
        if (!seams.suspended) seams.suspended = machine_suspended_time;
        if (!seams.write_journal)
            seams.write_journal = [](const std::filesystem::path& p, const Journal& j) { return write_journal(p, j); };
    }

    // Every entry point and every resumption after a wait that may end on another thread runs
    // on the strand; debug builds stop where one does not.
    void on_strand() const { assert_running_in(strand); }
    std::string display_name() const;
    Snapshot new_snapshot(Phase phase) const;
    // Connections each route starts with.
    std::uint64_t starting_connections(std::size_t routes) const;

    const asio::any_io_executor strand;  // the task and its workers run here
    Job job;
    DownloadOptions options;
    WatchReceiver<std::vector<Route>> routes;
    WatchReceiver<JobControl> control;
    ProgressSink sink;
    DownloadSeams seams;
    const Clock& clock;
    ClientConfig client;
    std::vector<std::string> notes;
};

// What the probe found, on the route it succeeded on.
struct Probed {
    ProbeInfo info;
    std::optional<KeptProbe> kept;
    std::optional<BindTarget> binding;  // of the route the probe succeeded on
};

// A download from its prepared files on: the partial file and its disk writer, the journal,
// the state shared with the workers and the route table; the first journal, the mirrors, the
// main loop with its tick, planning and worker ends, and the stop or the finish.
class Transfer {
public:
    Transfer(DownloadContext& ctx, Probed probed, FileNames names, bool fresh, FileHandle held_partial,
             bool single_stream, DiskHandle disk, Scheduler scheduler);

    asio::awaitable<Result<Outcome, EngineError>> run();

private:
    // Starts opening the connections the routes start with, beyond the probe's.
    void open_spares();
    // A fresh start that fails before its first journal leaves no partial file behind.
    void drop_fresh_files();
    asio::awaitable<void> admit_job_mirrors();

    // The main loop.
    asio::awaitable<Result<Outcome, EngineError>> main_loop();
    asio::awaitable<void> tick();
    // With nothing pending and no slot left: flush; finished when the flushed ranges cover the
    // file, otherwise the gaps go back to pending.
    asio::awaitable<void> check_completion();
    void sync_routes();
    // Returns how many workers it started.
    std::uint64_t plan(Instant now, bool disk_busy);
    void spawn_worker(RouteState& state, const std::string& route_id, std::optional<FirstAssignment> first);
    asio::awaitable<void> on_worker_end(const Joined<WorkerEnd>& joined);
    void on_journal_saved(const std::optional<JournalFailure>& failure);
    asio::awaitable<void> abort_workers();
    asio::awaitable<Result<Outcome, EngineError>> finish();
    Journal journal_from_state(const RangeSet& done) const;
    // The journal of the finished file of `size` bytes under `file_name`: every byte done.
    Journal whole_file_journal(std::uint64_t size, std::string file_name) const;
    Snapshot tick_snapshot(std::uint64_t done, std::uint64_t connections);
    std::optional<std::uint64_t> known_size() const;
    std::uint64_t running_connections() const;

    DownloadContext& ctx_;
    const ProbeInfo info_;
    std::optional<KeptProbe> kept_probe_;            // until the first tick plans
    const std::optional<BindTarget> probe_binding_;  // of the route the probe succeeded on
    // Connections opened ahead of the workers, and the tasks still opening them.
    std::shared_ptr<SparePool> spares_ = std::make_shared<SparePool>();
    JoinSet<void> opening_;
    FileNames names_;
    const bool fresh_;  // the partial file was created by this run
    // A second descriptor of the partial file, which keeps its lock after the disk writer has
    // closed its own: held until the task ends, so no other download takes the partial file up
    // while this one still hashes, moves or deletes it.
    FileHandle held_partial_;
    const bool single_stream_;
    DiskHandle disk_;
    std::optional<JournalKeeper> journal_;  // none with single_stream
    std::shared_ptr<DownloadShared> shared_;

    RouteTable route_table_;
    JoinSet<WorkerEnd> workers_;
    bool routes_dirty_ = true;
    bool routes_open_ = true;
    bool control_open_ = true;

    RateMeter meter_;   // written bytes over 0.5 s windows, for planning
    ShownRates shown_;  // the snapshot's rates, the download's and each route's
    TickGauges gauges_;
    LinkBook links_;  // the last connection error, and refusals that led to a link refresh
    StopState stop_;
};

// A download up to its files: the probe rounds and the waits for a network, then the choice of
// names, the partial file and its disk writer, handed to a Transfer.
class DownloadTask {
public:
    DownloadTask(asio::any_io_executor strand, Job job, DownloadOptions options,
                 WatchReceiver<std::vector<Route>> routes, WatchReceiver<JobControl> control, ProgressSink sink,
                 DownloadSeams seams)
        : ctx_(std::move(strand), std::move(job), std::move(options), std::move(routes), std::move(control),
               std::move(sink), std::move(seams)) {}

    asio::awaitable<Result<Outcome, EngineError>> run();

private:
    // The outcome of a stop before the files, or what the probe found.
    using Ready = std::variant<Outcome, Probed>;
    asio::awaitable<Result<Ready, EngineError>> probe_until_ready();
    asio::awaitable<Result<Probed, EngineError>> probe_on_routes(const std::vector<Route>& routes);
    void cancel_before_start();
    Result<std::unique_ptr<Transfer>, EngineError> prepare_files(Probed probed);
    // prepare_files once the names are chosen.
    Result<std::unique_ptr<Transfer>, EngineError> open_files(Probed probed, FileNames& names);

    DownloadContext ctx_;
    Instant started_{};
    std::uint32_t attempts_ = 0;
    // The journal of an earlier run found at the start, which the probe and Cancel go by.
    std::optional<std::filesystem::path> resumable_journal_;
};

std::string DownloadContext::display_name() const {
    if (job.shown_name) return *job.shown_name;
    if (job.file_name) return *job.file_name;
    return name_from_url(job.urls.front()).value_or("");
}

Snapshot DownloadContext::new_snapshot(Phase phase) const {
    Snapshot s;
    s.phase = phase;
    s.file_name = display_name();
    s.notes = notes;
    s.verdict = Verdict::network;
    s.resumable = true;
    s.sources = 1;
    return s;
}

std::uint64_t DownloadContext::starting_connections(std::size_t routes) const {
    // Every route starts with its share of the download's connections, at least 8 of them, so
    // that the routes planned last are not left without connections at the start; never more
    // than a route may run.
    const std::uint64_t share = std::max<std::uint64_t>(8, options.max_connections / std::max<std::size_t>(1, routes));
    return std::min({options.initial_connections, share, std::max<std::uint64_t>(1, options.connections_per_route)});
}

asio::awaitable<Result<Outcome, EngineError>> DownloadTask::run() {
    ctx_.on_strand();
    if (ctx_.job.urls.empty()) co_return EngineError::invalid_url("no url");
    ctx_.client.user_agent = ctx_.options.user_agent;
    ctx_.client.headers.assign(ctx_.job.headers.begin(), ctx_.job.headers.end());
    ctx_.client.origin = ctx_.job.urls.front();
    ctx_.client.connect_timeout = ctx_.options.connect_timeout;
    ctx_.client.header_timeout = ctx_.options.header_timeout;
    ctx_.client.runtime = ctx_.options.runtime;
    started_ = ctx_.clock.now();
    const std::string main_link = link_text(ctx_.job.urls.front());
    resumable_journal_ = ctx_.job.shown_name ? resumable_journal_path(ctx_.job.dir, main_link, *ctx_.job.shown_name)
                                             : resumable_journal_path(ctx_.job.dir, main_link);
    // An earlier run moved the finished file into place and stopped before the completion was
    // recorded: the file is there, so nothing is fetched again.
    if (ctx_.job.shown_name) {
        if (auto finished = finished_in_place(ctx_.job.dir, main_link, *ctx_.job.shown_name))
            co_return Outcome(Completed{finished->path, finished->size, finished->journal});
    }

    auto ready = co_await probe_until_ready();
    if (!ready) co_return std::move(ready).error();
    if (auto* stopped = std::get_if<Outcome>(&*ready)) co_return std::move(*stopped);
    auto transfer = prepare_files(std::move(std::get<Probed>(*ready)));
    if (!transfer) co_return std::move(transfer).error();
    co_return co_await (*transfer)->run();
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

asio::awaitable<Result<DownloadTask::Ready, EngineError>> DownloadTask::probe_until_ready() {
    using R = Result<Ready, EngineError>;
    for (;;) {
        const JobControl c = ctx_.control.borrow_and_update();
        if (c == JobControl::pause) co_return R(Ready(std::in_place_type<Outcome>, Paused{}));
        if (c == JobControl::cancel) {
            cancel_before_start();
            co_return R(Ready(std::in_place_type<Outcome>, Cancelled{}));
        }
        std::vector<Route> routes = ctx_.routes.borrow_and_update();
        if (routes.empty()) {
            ctx_.sink(ctx_.new_snapshot(Phase::waiting_for_network));
            if (co_await wait_for_network(ctx_.routes, ctx_.control, ctx_.clock) == NetworkWait::no_network)
                co_return EngineError::no_network();
            continue;
        }
        ctx_.sink(ctx_.new_snapshot(Phase::probing));
        auto probed = co_await probe_on_routes(routes);
        ctx_.on_strand();
        if (probed) co_return R(Ready(std::in_place_type<Probed>, std::move(*probed)));

        FailureVerdict verdict = probe_round_failed(
            attempts_, ctx_.notes, probed.error(), ctx_.clock.now(), started_,
            ctx_.options.give_up_after ? std::optional<Duration>(*ctx_.options.give_up_after) : std::nullopt);
        if (verdict.outcome == FailureOutcome::end_download) co_return std::move(*verdict.error);
        ctx_.sink(ctx_.new_snapshot(Phase::retrying));
        (void)co_await wait_or_control(ctx_.control, ctx_.clock, ctx_.clock.now() + verdict.delay);
    }
}

asio::awaitable<Result<Probed, EngineError>> DownloadTask::probe_on_routes(const std::vector<Route>& routes) {
    // The route list is never empty here.
    EngineError last = EngineError::no_network();
    const Url& link = ctx_.job.urls.front();
    for (const Route& route : routes) {
        Result<ProbeInfo, EngineError> info = EngineError::cancelled();
        std::optional<KeptProbe> kept;
        if (resumable_journal_) {
            info = co_await probe(link, ctx_.client, route.bind);
        } else {
            ConnectionSlot slot;
            auto sent = co_await probe_request(slot, link, ctx_.client, route.bind, std::nullopt);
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
        co_return Result<Probed, EngineError>(boost::system::in_place_value,
                                              Probed{std::move(*info), std::move(kept), route.bind});
    }
    co_return last;
}

Result<std::unique_ptr<Transfer>, EngineError> DownloadTask::prepare_files(Probed probed) {
    const ProbeInfo& info = probed.info;
    ctx_.notes.clear();
    std::error_code ec;
    std::filesystem::create_directories(ctx_.job.dir, ec);
    if (ec) return EngineError::disk(IoError::from(ec));
    // A folder that takes no file fails with the system's reason, not with the free space,
    // which a read-only volume still reports.
    if (auto writable = check_writable_folder(ctx_.job.dir); !writable) return EngineError::disk(writable.error());
    NamingInput naming;
    naming.dir = ctx_.job.dir;
    naming.wanted_name = ctx_.job.file_name;
    naming.own_name = ctx_.job.shown_name;
    naming.main_link = link_text(ctx_.job.urls.front());
    naming.suggested_name = info.file_name;
    naming.size = info.size;
    naming.etag = info.etag;
    naming.last_modified = info.last_modified;
    naming.resumable = info.resumable;
    auto chosen = choose_file_names(naming);
    if (!chosen) return EngineError::disk(std::move(chosen).error());
    FileNames& names = *chosen;
    // A fresh start that fails before its first journal leaves no partial file behind; its
    // files go while this download still holds them.
    auto transfer = open_files(std::move(probed), names);
    if (!transfer && !names.resume) {
        remove_quietly(names.journal);
        remove_quietly(names.partial);
    }
    return transfer;
}

Result<std::unique_ptr<Transfer>, EngineError> DownloadTask::open_files(Probed probed, FileNames& names) {
    const ProbeInfo& info = probed.info;
    const bool fresh = !names.resume;
    auto held = duplicate_handle(names.file);
    if (!held) return EngineError::disk(std::move(held).error());
    RangeSet done = names.resume ? names.resume->done : RangeSet{};
    // A new name reaches the manager before any file of it exists, so that the next run, even
    // after a crash, finds the files under it.
    if (names.name != ctx_.display_name()) {
        Snapshot named = ctx_.new_snapshot(Phase::probing);
        named.file_name = names.name;
        named.size = info.size;
        named.done = done.total();
        ctx_.sink(std::move(named));
    }
    const bool single_stream = !info.resumable || !info.size;
    if (info.size && single_stream) ctx_.notes.push_back("server does not support resuming; using one connection");

    if (info.size) {
        // The partial file may hold more than the journal lists (bytes written after its last
        // save, or before a write failed for want of space): only blocks it lacks are needed.
        auto facts = file_facts(names.file);
        if (!facts) return EngineError::disk(std::move(facts).error());
        const std::uint64_t held_bytes = std::max(done.total(), names.resume ? facts->allocated : 0);
        const std::uint64_t need = *info.size - std::min(*info.size, held_bytes);
        if (auto available = ctx_.seams.free_space(ctx_.job.dir); available && *available < need)
            return EngineError::no_space(need, *available);
    }
    auto file = size_partial_file(std::move(names.file), info.size, false);
    if (!file) return EngineError::disk(std::move(file).error());
    const std::size_t threshold = std::max<std::size_t>(ctx_.options.write_buffer, 16384);
    auto disk = spawn_disk_writer(std::move(*file), done, threshold + 65536, ctx_.seams.before_disk_write);
    if (!disk) return EngineError::disk(std::move(disk).error());

    RangeSet pending;
    if (info.size) {
        pending = done.gaps(*info.size);
    } else {
        pending.insert(0, open_answer_end);
    }
    Scheduler scheduler;
    scheduler.pending = std::move(pending);
    scheduler.min_chunk = ctx_.options.min_chunk;
    scheduler.max_chunk = ctx_.options.max_chunk;
    scheduler.default_chunk = ctx_.options.default_chunk;
    scheduler.chunk_secs = ctx_.options.chunk_secs;
    scheduler.min_split = ctx_.options.min_split;
    scheduler.steal_unit = ctx_.options.steal_unit;
    scheduler.fair_share = ctx_.options.fair_share;
    if (single_stream) {
        // One connection takes everything.
        scheduler.max_chunk = u64_max;
        scheduler.default_chunk = u64_max;
        scheduler.min_split = u64_max >> 1;
        scheduler.tail_splits = false;
    }
    return std::make_unique<Transfer>(ctx_, std::move(probed), std::move(names), fresh, std::move(*held), single_stream,
                                      std::move(*disk), std::move(scheduler));
}

Transfer::Transfer(DownloadContext& ctx, Probed probed, FileNames names, bool fresh, FileHandle held_partial,
                   bool single_stream, DiskHandle disk, Scheduler scheduler)
    : ctx_(ctx),
      info_(std::move(probed.info)),
      kept_probe_(std::move(probed.kept)),
      probe_binding_(std::move(probed.binding)),
      opening_(ctx.strand),
      names_(std::move(names)),
      fresh_(fresh),
      held_partial_(std::move(held_partial)),
      single_stream_(single_stream),
      disk_(std::move(disk)),
      workers_(ctx.strand),
      meter_(Duration(500ms), ctx.clock.now()),
      links_{&ctx.notes, {}, {}} {
    shared_ = std::make_shared<DownloadShared>(info_.size, ctx_.options, ctx_.client, disk_, single_stream_,
                                               std::move(scheduler), ctx_.clock);
    shared_->strand = ctx_.strand;
    shared_->sources.emplace_back(ctx_.job.urls.front(), info_.url, info_.etag, info_.last_modified,
                                  info_.etag_confirmed, info_.last_modified_strong);
    shared_->spares = spares_;
    if (!single_stream_)
        journal_.emplace(ctx_.strand, ctx_.clock, disk_, names_.journal, journal_from_state({}),
                         ctx_.seams.write_journal, ctx_.options.journal_interval);
}

asio::awaitable<Result<Outcome, EngineError>> Transfer::run() {
    ctx_.on_strand();
    open_spares();
    if (journal_ && !names_.resume) {
        if (auto first = co_await journal_->write_first(); !first) {
            drop_fresh_files();
            co_return std::move(first).error();
        }
    }
    co_await admit_job_mirrors();
    co_return co_await main_loop();
}

void Transfer::drop_fresh_files() {
    if (!fresh_) return;
    remove_quietly(names_.journal);
    remove_quietly(names_.partial);
}

// Only an answer that shows a file several connections can share opens more than the probe's
// connection: a small file, an error, a redirect loop or a server without ranges needs one, and
// a burst of connections would overflow a small server's listen queue, whose lost SYNs wait a
// second for their retransmission. Each route then opens the connections it starts with, the
// probe's route one less while the probe's answer is kept for the first worker, and no more in
// all than the pending bytes give pieces: a route with a long round trip has them open when its
// workers start, and its workers wait for those still opening.
void Transfer::open_spares() {
    if (single_stream_ || ctx_.options.initial_connections < 2) return;
    const std::uint64_t pieces = shared_->with_scheduler([](Scheduler& s) { return s.pending_pieces(); });
    if (pieces < 2) return;
    std::uint64_t budget = pieces - 1;
    const std::vector<Route> routes = ctx_.routes.borrow();
    const std::uint64_t each = ctx_.starting_connections(routes.size());
    for (const Route& route : routes) {
        const std::uint64_t own = kept_probe_ && route.bind == probe_binding_ ? 1 : 0;
        for (std::uint64_t k = own; k < each && budget > 0; ++k, --budget)
            opening_.spawn(open_spare(spares_, route.bind, ctx_.job.urls.front(), ctx_.client));
    }
}

asio::awaitable<void> Transfer::admit_job_mirrors() {
    if (single_stream_ || ctx_.job.urls.size() < 2) co_return;
    // Mirrors are probed and sampled over the first route of the list, unbound for the system
    // route or when there is none.
    const std::vector<Route> routes = ctx_.routes.borrow();
    const std::optional<BindTarget> binding = routes.empty() ? std::nullopt : routes.front().bind;
    ProbeLink probe_link = [this, binding](const Url& link) -> asio::awaitable<Result<ProbeInfo, EngineError>> {
        co_return co_await probe(link, ctx_.client, binding);
    };
    SampleLink sample = [this, binding](const Url& link, std::uint64_t start,
                                        std::uint64_t len) -> asio::awaitable<Result<std::string, EngineError>> {
        co_return co_await sample_range_request(binding, start, len, link, ctx_.client);
    };
    const std::vector<Url> mirrors(ctx_.job.urls.begin() + 1, ctx_.job.urls.end());
    co_await admit_mirrors(mirrors, info_, shared_->sources, ctx_.notes, std::move(probe_link), std::move(sample));
}

Journal Transfer::journal_from_state(const RangeSet& done) const {
    Journal j;
    j.version = 1;
    for (const auto& u : ctx_.job.urls) j.urls.push_back(link_text(u));
    j.size = info_.size;
    j.etag = info_.etag;
    j.last_modified = info_.last_modified;
    j.file_name = names_.name;
    j.done = done;
    return j;
}

Journal Transfer::whole_file_journal(std::uint64_t size, std::string file_name) const {
    Journal j = journal_from_state(RangeSet{});
    j.size = size;  // the size found at the end, when the probe had none
    j.done.insert(0, size);
    j.file_name = std::move(file_name);
    return j;
}

std::optional<std::uint64_t> Transfer::known_size() const {
    if (info_.size) return info_.size;
    const std::uint64_t found = shared_->found_size.load();
    if (found != no_value_u64) return found;
    return std::nullopt;
}

std::uint64_t Transfer::running_connections() const { return route_table_.running_connections(); }

void Transfer::sync_routes() {
    const std::vector<Route> routes = clone_routes(ctx_.routes.borrow_and_update());
    routes_dirty_ = false;
    const Instant now = ctx_.clock.now();
    const std::uint64_t starting = ctx_.starting_connections(routes.size());
    auto fresh_tuner = [&] {
        return single_stream_ ? Tuner::single_stream(now)
                              : Tuner::start(now, ctx_.options.connections_per_route, starting);
    };
    for (TaskId orphan : route_table_.sync(routes, fresh_tuner, ctx_.options.tick, now)) workers_.abort(orphan);
}

void Transfer::spawn_worker(RouteState& state, const std::string& route_id, std::optional<FirstAssignment> first) {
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
    TaskId id = workers_.spawn(ctx_.seams.worker_starting ? starting_with(ctx_.seams.worker_starting, std::move(worker))
                                                          : std::move(worker));
    route_table_.add_worker(id, route_id);
}

std::uint64_t Transfer::plan(Instant now, bool disk_busy) {
    DownloadShared& shared = *shared_;
    const double download_rate = rate_meter_update(meter_, now);
    // Work available: pending chunks, or running ranges worth splitting.
    std::uint64_t work = shared.with_scheduler([&](Scheduler& s) -> std::uint64_t {
        if (!s.pending.empty()) return s.pending_pieces();
        std::uint64_t running = 0;
        for (const auto& [id, slot] : s.slots) running += slot.remaining();
        if (download_rate > 0 && static_cast<double>(running) < 1.5 * download_rate && !s.any_stalled()) return 0;
        return s.stealable_count();
    });
    std::uint64_t connections = running_connections();
    const std::uint64_t limit = single_stream_ ? 1 : ctx_.options.max_connections;
    std::uint64_t spawned = 0;

    if (kept_probe_) {
        KeptProbe kept = std::move(*kept_probe_);
        kept_probe_.reset();
        for (const std::string& id : route_table_.order()) {
            RouteState& st = route_table_.at(id);
            if (st.use->route.bind != kept.binding) continue;
            auto a = shared.with_scheduler([](Scheduler& s) { return s.assign(0.0); });
            if (a && a->start == 0) {
                spawn_worker(st, id, FirstAssignment{*a, std::move(kept.connection), std::move(kept.response)});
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

    const std::uint64_t global_limit = ctx_.options.limiter->limit();
    // The routes share the limit (share_connections): one that comes up late, or whose
    // connections failed and came back, is not shut out by the others having grown into every
    // place; a route over its share gives connections back (its workers give back what they
    // have not taken yet and end). A route without any connection may open its first one
    // while the limit is reached, until another route's worker gives its place back.
    const std::vector<std::string>& order = route_table_.order();
    const bool room_for_each = limit >= order.size();
    std::vector<std::uint64_t> planned;
    std::vector<std::uint64_t> wanted;
    for (const std::string& id : order) {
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
        // A failing route opens one connection at most; it keeps those that still run.
        const std::uint64_t tuned = st.tuner.effective_target();
        planned.push_back(st.use->active.load());
        wanted.push_back(route_failing(st.retry) ? std::clamp<std::uint64_t>(planned.back(), 1, tuned) : tuned);
    }
    const std::vector<std::uint64_t> places =
        room_for_each ? share_connections(wanted, limit) : std::vector<std::uint64_t>(order.size(), limit);
    // The workers to start on each route, started once all are counted: a worker may ask for
    // its work as soon as it is started, and each takes its share of the pending bytes.
    std::vector<std::pair<RouteState*, const std::string*>> starts;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& id = order[i];
        RouteState& st = route_table_.at(id);
        st.use->target.store(std::min(st.tuner.effective_target(), places[i]));
        if (now < st.retry.not_before) continue;
        const std::uint64_t effective = route_failing(st.retry) ? 1 : st.use->target.load();
        for (std::uint64_t& active = planned[i];
             active < effective && (connections < limit || (room_for_each && active == 0)) && work > 0; ++active) {
            starts.emplace_back(&st, &id);
            ++connections;
            --work;
        }
    }
    shared.with_scheduler([&](Scheduler& s) { s.newcomers = starts.size(); });
    for (const auto& [st, id] : starts) spawn_worker(*st, *id, std::nullopt);
    return spawned + starts.size();
}

asio::awaitable<void> Transfer::on_worker_end(const Joined<WorkerEnd>& joined) {
    ctx_.on_strand();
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
        co_return co_await probe(link, ctx_.client, binding);
    };
    // A link refresh is awaited here: no tick and no other event is handled meanwhile.
    const FailureVerdict verdict = co_await handle_worker_failure(
        *end.error, end, shared_->sources, links_,
        FailedRoute{state.retry, state.tuner, state.use->active.load(), state.use->bytes.load()}, info_.size,
        !single_stream_, ctx_.clock, refresh);
    if (verdict.limit_requests) shared_->with_scheduler([](Scheduler& s) { limit_requests(s); });
    if (verdict.outcome == FailureOutcome::end_download) stop_.fail(*verdict.error);
}

// A save's failure stops the download; one whose journal write failed stops it at once. At a
// cancel or at the finish the journal goes anyway.
void Transfer::on_journal_saved(const std::optional<JournalFailure>& failure) {
    ctx_.on_strand();
    if (!failure || stop_.reason == Stop::cancel || stop_.reason == Stop::finished) return;
    stop_.fail(failure->error, failure->write_failed);
}

Snapshot Transfer::tick_snapshot(std::uint64_t done, std::uint64_t connections) {
    TickFigures f;
    f.now = ctx_.clock.now();
    f.file_name = names_.name;
    f.probe_size = info_.size;
    f.found_size = shared_->found_size.load();
    f.done = done;
    // The planning meter closes a window that is due by now as well, as plan() does.
    rate_meter_update(meter_, f.now);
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
    if (info_.size) f.written = disk_.shared->written_ranges();
    f.map_blocks = static_cast<unsigned>(ctx_.options.map_blocks);
    f.single_stream = single_stream_;
    f.global_limit = ctx_.options.limiter->limit();
    f.sources = 0;
    for (const Source& src : shared_->sources)
        if (!src.dropped.load()) ++f.sources;
    f.steals = shared_->with_scheduler([](Scheduler& sch) { return sch.steals; });
    f.flush_ms = journal_ ? journal_->flush_ms() : 0;
    f.notes = ctx_.notes;
    return wendaro::tick_snapshot(f);
}

asio::awaitable<void> Transfer::check_completion() {
    ctx_.on_strand();
    const bool idle = shared_->with_scheduler([](Scheduler& s) { return s.all_handed(); });
    if (idle && known_size()) {
        auto flushed = co_await disk_flush(disk_);
        if (!flushed) {
            stop_.fail(EngineError::disk(std::move(flushed).error()));
            co_return;
        }
        RangeSet gaps = flushed->gaps(*known_size());
        if (gaps.empty()) {
            // The last report shows the whole file and every route's final bytes, even when
            // the download took less than a tick.
            stop_.reason = Stop::finished;
            ctx_.sink(tick_snapshot(flushed->total(), running_connections()));
            co_return;
        }
        shared_->with_scheduler([&](Scheduler& s) {
            for (const auto& g : gaps.ranges) s.pending.insert(g.start, g.end);
        });
    }
}

asio::awaitable<void> Transfer::tick() {
    ctx_.on_strand();
    const Instant now = ctx_.clock.now();
    if (gauges_.slept(now, ctx_.seams.suspended())) {
        // Connections do not survive a suspend; start them afresh, with no back-off.
        workers_.abort_all();
        route_table_.reset_after_sleep(now);
        co_return;
    }

    const std::uint64_t written = disk_.shared->written_bytes();
    meter_.bytes += gauges_.take_written(now, written);

    const double fill = 1.0 - static_cast<double>(disk_queue_free(disk_)) / static_cast<double>(disk_queue_capacity);
    const bool disk_busy = gauges_.disk_busy(fill);
    const std::uint64_t ttfb = shared_->best_ttfb_us.load();
    const bool even = route_table_.any_pays_off();
    const bool limited = ctx_.options.limiter->limit() != 0 || route_table_.any_limit();
    shared_->with_scheduler([&](Scheduler& s) {
        s.age_slots(ctx_.options.tick);
        if (ttfb != no_value_u64) s.latency = std::min(5.0, static_cast<double>(ttfb) / 1e6);
        s.even_split = even;
        s.steal_stalled = !limited;
    });

    const std::uint64_t connections_before = running_connections();
    const std::uint64_t spawned = plan(now, disk_busy);

    co_await check_completion();
    if (stop_.stopping()) co_return;

    // The save runs on the disk writer's thread; its end is an event of the main loop.
    if (journal_ && journal_->due(ctx_.clock.now())) journal_->save();

    const std::optional<Duration> give_up =
        ctx_.options.give_up_after ? std::optional<Duration>(*ctx_.options.give_up_after) : std::nullopt;
    if (auto stalled = stalled_too_long(now, gauges_.last_progress(), give_up, links_.last_error)) {
        stop_.fail(std::move(*stalled));
        co_return;
    }
    ctx_.sink(tick_snapshot(written, connections_before + spawned));
}

asio::awaitable<void> Transfer::abort_workers() {
    workers_.abort_all();
    for (;;) {
        auto joined = co_await workers_.join_next();
        if (!joined) break;
    }
    route_table_.forget_workers();
}

asio::awaitable<Result<Outcome, EngineError>> Transfer::main_loop() {
    IntervalTimer timer(ctx_.clock, ctx_.options.tick);
    meter_ = RateMeter(Duration(500ms), ctx_.clock.now());
    shown_ = ShownRates();
    shown_.observe(ctx_.clock.now(), disk_.shared->written_bytes(), {});
    gauges_ = TickGauges(ctx_.clock.now(), disk_.shared->written_bytes(), ctx_.seams.suspended());
    if (journal_) journal_->start(ctx_.clock.now());
    sync_routes();

    while (!stop_.stopping()) {
        if (routes_dirty_) sync_routes();
        // The events of one round; a closed watch, an empty join set and a journal without a
        // save under way are left out. The race drops the results of the waits that complete
        // in the same turn as the one that wins, so every wait here only tells that its event
        // is there and takes nothing: the ticks, the workers' ends and the journal's end are
        // taken after the round, whichever wait won it.
        auto tick_due = [&]() -> asio::awaitable<bool> { co_return co_await timer.due(); };
        auto worker_ended = [&]() -> asio::awaitable<bool> {
            if (workers_.empty()) {
                co_await never();
                co_return false;
            }
            co_return co_await workers_.ready();
        };
        auto watch_control = [&]() -> asio::awaitable<bool> {
            if (!control_open_) {
                co_await never();
                co_return false;
            }
            co_return co_await ctx_.control.newer();
        };
        auto watch_routes = [&]() -> asio::awaitable<bool> {
            if (!routes_open_) {
                co_await never();
                co_return false;
            }
            co_return co_await ctx_.routes.newer();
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
        ctx_.on_strand();
        switch (event.index()) {
            case control_event:
                if (!std::get<control_event>(event)) {
                    control_open_ = false;
                } else if (JobControl c = ctx_.control.borrow_and_update(); c == JobControl::pause) {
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
            auto joined = workers_.try_join();
            if (!joined) break;
            co_await on_worker_end(*joined);
        }
        if (journal_) {
            if (auto saved = journal_->take_saved()) on_journal_saved(journal_->finish(*saved));
        }
        if (!stop_.stopping() && timer.take()) co_await tick();
    }

    co_await abort_workers();
    ctx_.on_strand();
    // The save under way ends first: nothing may write the journal after the steps below.
    if (journal_) on_journal_saved(co_await journal_->settle());
    switch (stop_.reason) {
        case Stop::cancel:
            co_await disk_close(disk_);
            remove_quietly(names_.journal);
            remove_quietly(names_.partial);
            co_return Outcome(Cancelled{});
        case Stop::finished: co_return co_await finish();
        default: break;
    }
    if (stop_.at_once) co_return std::move(*stop_.error);  // the disk handle goes without a flush
    if (journal_) {
        co_await journal_->write_last();
        co_await disk_close(disk_);
    } else {
        co_await disk_close(disk_);
        remove_quietly(names_.partial);
    }
    if (stop_.reason == Stop::pause) co_return Outcome(Paused{});
    co_return std::move(*stop_.error);
}

asio::awaitable<Result<Outcome, EngineError>> Transfer::finish() {
    ctx_.on_strand();
    const std::uint64_t size = *known_size();
    // The journal lists the whole file from here on: a stop while the file is hashed or moved,
    // or before its completion is recorded, finds every byte done, not the bytes of the last
    // save. One stream, which keeps no journal while it runs, writes this one too.
    FlushedThen last;
    if (journal_) {
        last = co_await journal_->flush_then_write();
    } else {
        AfterFlush write_whole = [write = ctx_.seams.write_journal, path = names_.journal,
                                  whole = whole_file_journal(size, names_.name)](const RangeSet&) {
            return write(path, whole);
        };
        last = co_await disk_flush_then(disk_, std::move(write_whole));
    }
    if (!last.flushed) co_return EngineError::disk(std::move(last.flushed).error());
    if (!last.then)
        report("download", "journal not written: " + names_.journal.string() + ": " + last.then.error().text);
    co_await disk_close(disk_);

    std::optional<ChecksumSpec> expected = ctx_.job.checksum;
    if (!expected && info_.checksum) expected = ChecksumSpec{*info_.checksum, HashAlgo::sha256};
    if (expected) {
        Snapshot s = ctx_.new_snapshot(Phase::verifying);
        s.size = size;
        s.done = size;
        s.file_name = names_.name;
        s.resumable = !single_stream_;
        ctx_.sink(std::move(s));
        BlockingPool& pool = ctx_.options.runtime->hash_pool();
        const std::filesystem::path partial = names_.partial;
        const HashAlgo algo = expected->algo;
        // A named callable: g++ 12 destroys some temporaries of a co_await operand twice.
        auto hash = [partial, algo] { return hash_file(partial, algo); };
        auto digest = co_await pool.run(std::move(hash));
        if (!digest) co_return EngineError::disk(std::move(digest).error());
        if (*digest != expected->hex) {
            remove_quietly(names_.journal);
            remove_quietly(names_.partial);
            co_return EngineError::checksum_mismatch(expected->hex, *digest);
        }
    }
    // Only this download moves or deletes its partial file while it holds the lock; a file
    // that is not it any more (another account replaced it in a folder open to others) is
    // not moved into place.
    if (!names_file(names_.partial, held_partial_))
        co_return EngineError::disk(IoError::own("partial file replaced: " + names_.partial.string()));
    auto moved = move_to_free_name(names_.partial, ctx_.job.dir, names_.name);
    if (!moved) co_return EngineError::disk(std::move(moved).error());
    // The journal stays until the completion is recorded (by whoever runs the download), so a
    // stop before that finds the file in place; it names the file as it was moved.
    if (moved->filename() != names_.name) {
        if (auto written =
                ctx_.seams.write_journal(names_.journal, whole_file_journal(size, moved->filename().string()));
            !written)
            report("download", "journal not written: " + names_.journal.string() + ": " + written.error().text);
    }
    co_return Outcome(Completed{*moved, size, names_.journal});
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
