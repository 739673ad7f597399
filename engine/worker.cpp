#include "engine/worker.hpp"

#include "engine/limit.hpp"
#include "engine/probe.hpp"
#include "platform/base/ascii.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

constexpr auto idle_poll = 50ms;
constexpr auto idle_limit = 4s;
constexpr auto flush_every = 500ms;
constexpr auto end_of_body_wait = 200ms;
constexpr Duration meter_window = 500ms;

// How many bytes a connection lets arrive before it wakes up to take them: a quarter of a
// second at its rate, a power of two between 4 KiB and 256 KiB (the kernel then wakes it
// once per such piece, not once per segment); none for a connection of 16 MiB/s or more. A
// connection too slow to bring even the floor within the data time-out is timed out.
std::size_t low_water_for(double rate) {
    constexpr std::size_t floor = 4096, ceiling = 256 << 10;
    // At tens of MB/s a wake-up already finds many segments (large ones, on loopback): there
    // the mark would only hold bytes back.
    constexpr double fast = 16.0 * (1 << 20);
    if (!(rate > 0)) return floor;
    if (rate >= fast) return 1;
    const double quarter = rate / 4;
    if (quarter >= static_cast<double>(ceiling)) return ceiling;
    return std::max(floor, std::bit_floor(static_cast<std::size_t>(quarter)));
}

// Why the answer to one request ended, and whether its connection may carry the next one.
struct RunOutcome {
    bool clean = false;
};

// What one assignment needs while it runs.
struct AssignmentRun {
    Assignment assignment;
    std::uint64_t hard_end = open_answer_end;
    std::uint64_t received = 0;  // just after the last byte taken from the body
    std::uint64_t flushed = 0;   // first byte not yet handed to the disk writer
    // Received bytes not yet handed to the disk writer, in order: first those in `buffer`, then
    // those in `pipe` (a plain-HTTP body goes from the socket into a pipe, not through here).
    PooledBuffer buffer;
    PipeBuffer pipe;
    Instant last_flush{};
    bool body_ended = false;
    bool kept_probe = false;
    // A chunked answer: its bytes go to the file uncounted and count only once the whole answer
    // proved to be exactly its Content-Range (a wrong chunk size turns framing into "data").
    bool tentative = false;
    std::uint64_t answer_end = 0;  // just after the last body byte read, kept or not
    // Just after the bytes the socket already held when the connection last waited for a speed
    // limit: a split below them would throw away what has arrived.
    std::uint64_t held_until = 0;
    // The route ran more connections than its target: the rest of the assignment went back and
    // the connection ends once it has handed on what it took.
    RouteUse* leaving = nullptr;

    AssignmentRun() = default;
    AssignmentRun(const AssignmentRun&) = delete;
    AssignmentRun& operator=(const AssignmentRun&) = delete;
    ~AssignmentRun() {
        if (leaving) leaving->leaving.fetch_sub(1);
    }
    std::uint64_t end_cell() const { return assignment.end->load(); }
};

// Seconds of its own data a connection must still have to fetch before it gives the rest back
// for its route's target: one that ends sooner ends by itself.
constexpr double leave_secs = 2.0;

// While a route runs more connections than its target (another network came up, or this one
// got slower), one connection at a time gives back what it has not taken yet of a plain range
// answer and ends, instead of keeping its place until its assignment's end.
void leave_if_over_target(DownloadShared& shared, RouteUse& route, AssignmentRun& run, double rate) {
    if (run.leaving || run.tentative || shared.single_stream || !route.over_target()) return;
    const std::uint64_t end = run.end_cell();
    const double left = static_cast<double>(end > run.received ? end - run.received : 0);
    const double floor = std::max(static_cast<double>(shared.options.min_split), leave_secs * rate);
    if (left < floor) return;
    const std::uint64_t id = run.assignment.id, at = run.received;
    shared.with_scheduler([id, at](Scheduler& s) { s.give_back(id, at); });
    route.leaving.fetch_add(1);
    run.leaving = &route;
}

std::uint64_t elapsed_us(Duration d) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    auto us = duration_cast<microseconds>(d).count();
    if (us < 0) return 0;
    return static_cast<std::uint64_t>(us) > (std::numeric_limits<std::uint64_t>::max() >> 1)
               ? (std::numeric_limits<std::uint64_t>::max() >> 1)
               : static_cast<std::uint64_t>(us);
}

}  // namespace

std::optional<std::string> if_range_validator(const Source& source) {
    if (source.etag) {
        if (static_cast<EtagState>(source.etag_state.load()) == EtagState::differed) return std::nullopt;
        return source.etag;
    }
    if (source.last_modified && source.last_modified_strong) return source.last_modified;
    return std::nullopt;
}

namespace {

// The most one read takes under the speed limits: a sixteenth of a second's worth, at least
// 16 KiB. Read bytes wait for their slot, and a large read reserves the slots far ahead, which
// hold up the other connections of that limit for as long.
std::uint64_t read_limit(const DownloadShared& shared, const RouteUse& route) {
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limits[] = {shared.options.limiter->limit(), route.route.limiter->limit()};
    for (const std::uint64_t limit : limits)
        if (limit != 0) most = std::min(most, std::max<std::uint64_t>(16384, limit / 16));
    return most;
}

bool extend_under_lock(DownloadShared& shared, std::uint64_t id) {
    return shared.with_scheduler([id](Scheduler& s) { return s.extend(id); });
}

// Hands one piece, the bytes from the flushed position on, to the disk writer, cut at the
// assignment's end cell.
template <class Piece>
boost::asio::awaitable<Result<void, EngineError>> hand_to_disk(DownloadShared& shared, AssignmentRun& run,
                                                               Piece piece) {
    const std::uint64_t end = run.end_cell();
    const std::uint64_t allowed = end > run.flushed ? std::min<std::uint64_t>(piece.size(), end - run.flushed) : 0;
    piece.truncate(static_cast<std::size_t>(allowed));
    if (allowed > 0) {
        const std::uint64_t offset = run.flushed;
        auto written = co_await disk_write(shared.disk, offset, std::move(piece), !run.tentative);
        if (!written) co_return EngineError::disk(std::move(written).error());
        run.flushed += allowed;
        run.assignment.cursor->store(run.flushed);
    }
    co_return Result<void, EngineError>{};
}

// Hands what the buffer holds to the disk writer, cut at the assignment's end cell (bytes
// beyond a lowered end are thrown away), and reports the rate to the scheduler. The cursor
// cell then shows how far bytes have been handed to the writer.
boost::asio::awaitable<Result<void, EngineError>> queue_chunk_for_disk(DownloadShared& shared, AssignmentRun& run,
                                                                       double rate) {
    if (!run.buffer.empty()) {
        PooledBuffer piece = std::exchange(run.buffer, shared.disk.pool->acquire());
        WENDARO_CO_TRYV(co_await hand_to_disk(shared, run, std::move(piece)));
    }
    if (!run.pipe.empty()) {
        PipeBuffer piece = std::exchange(run.pipe, shared.disk.pipes->acquire());
        WENDARO_CO_TRYV(co_await hand_to_disk(shared, run, std::move(piece)));
    }
    const std::uint64_t id = run.assignment.id;
    shared.with_scheduler([id, rate](Scheduler& s) {
        auto slot = s.slots.find(id);
        if (slot == s.slots.end()) return;
        slot->second.age = 0;
        // A rate not measured yet (the meter reads 0 in its first 50 ms) would make a fresh,
        // fast connection look like the slowest donor; such a slot keeps waiting for ageing.
        if (rate > 0) {
            slot->second.rate = rate;
            slot->second.active = true;
        }
    });
    co_return Result<void, EngineError>{};
}

// Whether a whole answer (200) still carries every validator and the size the download has:
// a server that sends the whole file although the validator matched has not changed it.
bool same_file(const DownloadShared& shared, const Source& source, const HttpResponse& response) {
    if (source.etag) {
        auto tag = header_text(response, "etag");
        if (!tag || trim_ascii_space(*tag) != *source.etag) return false;
    }
    if (source.last_modified && header_text(response, "last-modified") != source.last_modified) return false;
    auto length = content_length(response);
    return !(length && shared.size && *length != *shared.size);
}

// Checks the answer against the request; sets the hard end. Errors as the failure table says.
Result<void, EngineError> check_answer(const DownloadShared& shared, Source& source, AssignmentRun& run,
                                       const HttpResponse& response, bool sent_validator, bool decoded) {
    const unsigned status = response.status;
    if (status < 200 || status > 299) return server_answered(response);
    run.hard_end = open_answer_end;
    if (shared.single_stream) {
        if (status != 200) return EngineError::unexpected_response("expected 200, got " + std::to_string(status));
        // The length of a coded body is not the file's; the decoded bytes are counted instead.
        auto length = decoded ? std::nullopt : content_length(response);
        if (length && shared.size && *length != *shared.size) return EngineError::file_changed();
        return {};
    }
    if (status != 206) {
        if (sent_validator && !same_file(shared, source, response)) return EngineError::file_changed();
        return EngineError::unexpected_response("server ignored the range request");
    }
    if (auto coding = content_coding(response))
        return EngineError::unexpected_response("206 with content coding " + *coding);
    auto range = parse_content_range(response);
    if (!range) return EngineError::unexpected_response("206 without Content-Range");
    const std::uint64_t start = run.assignment.start;
    if (range->end < range->start || range->start != start)
        return EngineError::unexpected_response("asked for byte " + std::to_string(start) + ", server sent " +
                                                std::to_string(range->start) + "-" + std::to_string(range->end));
    if (range->total && shared.size && *range->total != *shared.size) return EngineError::file_changed();
    if (!run.kept_probe && source.etag) {
        auto tag = header_text(response, "etag");
        if (tag) {
            const std::string e(trim_ascii_space(*tag));
            if (!e.starts_with("W/")) {
                auto state = static_cast<EtagState>(source.etag_state.load());
                if (state == EtagState::unknown) {
                    source.etag_state.store(
                        static_cast<std::uint8_t>(e == *source.etag ? EtagState::matched : EtagState::differed));
                } else if (state == EtagState::matched && e != *source.etag) {
                    return EngineError::file_changed();
                }
            }
        }
    }
    if (source.last_modified) {
        auto modified = header_text(response, "last-modified");
        if (modified && *modified != *source.last_modified) return EngineError::file_changed();
    }
    run.hard_end = range->end + 1;
    return {};
}

// Reads the body into the run's buffer until the assignment is used up, the body ends, or an
// error; hands full buffers to the disk writer on the way.
boost::asio::awaitable<Result<void, EngineError>> read_assignment_body(WorkerTicket& ticket, HttpConnection& conn,
                                                                       AssignmentRun& run, RateMeter& meter) {
    DownloadShared& shared = ticket.shared();
    RouteUse& route = ticket.route();
    const Clock& clock = shared.clock;
    const std::uint64_t threshold = std::max<std::uint64_t>(shared.options.write_buffer, 16384);
    const std::uint64_t id = run.assignment.id;

    auto limit_now = [&] { return std::min(run.end_cell(), run.hard_end); };
    // Grows the assignment while the answer goes on right after its end.
    auto grow = [&](std::uint64_t& limit) {
        while (!run.leaving && limit < run.hard_end && limit == run.end_cell() && extend_under_lock(shared, id))
            limit = limit_now();
    };

    double conn_rate = rate_meter_update(meter, clock.now());
    for (;;) {
        std::uint64_t limit = limit_now();
        if (run.received >= limit) {
            grow(limit);
            if (run.received >= limit) co_return Result<void, EngineError>{};
        }
        // A plain body of known length goes from the socket into a pipe, and from there into
        // the file, without passing through user space; only up to the limit, so that no
        // byte past it is ever taken. Bytes read ahead with the head go through the buffer
        // first, so the pieces stay in order.
        const bool splice = run.pipe && can_splice(conn);
        if (splice && !run.buffer.empty()) {
            const double rate = rate_meter_update(meter, clock.now());
            WENDARO_CO_TRYV(co_await queue_chunk_for_disk(shared, run, rate));
        }
        BodyRead read;
        const std::uint64_t most = read_limit(shared, route);
        if (splice) {
            const std::uint64_t take = std::min<std::uint64_t>(limit - run.received, run.pipe.room());
            read =
                co_await splice_body(conn, run.pipe, static_cast<std::size_t>(std::min(take, most)),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(low_water_for(conn_rate), most)),
                                     shared.options.data_timeout);
        } else {
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(run.buffer.room(), most));
            read = co_await read_body(conn, std::span<char>(run.buffer.tail(), room), shared.options.data_timeout);
        }
        if (read.kind == BodyRead::Kind::full) {
            // An empty pipe that takes nothing is of no use: read through the buffer instead.
            if (run.pipe.empty()) run.pipe = PipeBuffer();
            const double rate = rate_meter_update(meter, clock.now());
            run.last_flush = clock.now();
            WENDARO_CO_TRYV(co_await queue_chunk_for_disk(shared, run, rate));
            continue;
        }
        if (read.kind == BodyRead::Kind::timed_out) co_return EngineError::timed_out("data");
        if (read.kind == BodyRead::Kind::failed) co_return EngineError::http(std::move(read.error));
        if (read.kind == BodyRead::Kind::end) {
            run.body_ended = true;
            co_return Result<void, EngineError>{};
        }
        std::uint64_t n = read.size;
        run.answer_end += n;
        if (run.received + n > limit) {
            grow(limit);
            n = std::min<std::uint64_t>(n, limit > run.received ? limit - run.received : 0);
        }
        // Bytes cut off in a pipe stay there, uncounted, until it is drained: hand it on at
        // once, so that nothing is ever put behind them.
        const bool cut = splice && n < read.size;
        if (cut) run.pipe.truncate(run.pipe.size() - static_cast<std::size_t>(read.size - n));
        if (n == 0) {
            if (cut) WENDARO_CO_TRYV(co_await queue_chunk_for_disk(shared, run, rate_meter_update(meter, clock.now())));
            continue;
        }

        // Without a limit the reservation is one atomic load; only a binding limit sleeps. While
        // it sleeps the socket keeps filling: the received cell then shows what it holds too,
        // so that a split leaves those bytes to this connection.
        auto wait_for = [&](Limiter& limiter, Instant until) -> boost::asio::awaitable<void> {
            run.held_until = std::min(limit, run.received + n + bytes_waiting(conn));
            if (run.assignment.received) run.assignment.received->store(run.held_until, std::memory_order_relaxed);
            co_await limiter.clock().sleep_until(until);
        };
        if (auto until = shared.limit_share.reserve(n)) co_await wait_for(*shared.options.limiter, *until);
        if (auto until = route.route.limiter->reserve(n)) co_await wait_for(*route.route.limiter, *until);

        route.bytes.fetch_add(n);
        const Instant now = clock.now();
        meter.bytes += n;
        conn_rate = rate_meter_update(meter, now);
        run.received += n;
        if (run.assignment.received)
            run.assignment.received->store(std::max(run.received, run.held_until), std::memory_order_relaxed);
        if (!splice) run.buffer.commit(static_cast<std::size_t>(n));

        const bool full = splice ? run.pipe.size() >= threshold || run.pipe.room() == 0
                                 : run.buffer.size() >= threshold || run.buffer.room() == 0;
        if (full || cut || now - run.last_flush >= flush_every) {
            run.last_flush = now;
            const double rate = rate_meter_update(meter, now);
            auto queued = co_await queue_chunk_for_disk(shared, run, rate);
            if (!queued) co_return std::move(queued).error();
            leave_if_over_target(shared, route, run, rate);
        }
    }
}

// Reads a chunked answer to its end: true when its body is exactly the Content-Range's bytes
// and its framing ends cleanly. Bytes past the assignment (a lowered end cell) are read and
// dropped; they are never more than that one request asked for.
boost::asio::awaitable<bool> chunked_answer_whole(HttpConnection& conn, AssignmentRun& run,
                                                  std::chrono::milliseconds timeout) {
    char scratch[16384];
    while (!run.body_ended) {
        // One byte past the answer's end is enough to call it too long.
        const std::size_t room =
            run.answer_end < run.hard_end
                ? static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, run.hard_end - run.answer_end))
                : 1;
        BodyRead read = co_await read_body(conn, std::span<char>(scratch, room), timeout);
        if (read.kind == BodyRead::Kind::end) break;
        if (read.kind != BodyRead::Kind::data) co_return false;
        run.answer_end += read.size;
        if (run.answer_end > run.hard_end) co_return false;
    }
    co_return run.answer_end == run.hard_end;
}

// Runs one assignment: request (or the kept probe answer), checks, body, final flush and the
// completion check. Success tells whether the connection is clean.
boost::asio::awaitable<Result<RunOutcome, EngineError>> run_assignment(WorkerTicket& ticket, ConnectionSlot& slot,
                                                                       AssignmentRun& run, RateMeter& meter,
                                                                       std::optional<FirstAssignment>& first) {
    DownloadShared& shared = ticket.shared();
    Source& source = ticket.source();
    const Clock& clock = shared.clock;

    std::optional<RangeSpec> range;
    bool sent_validator = false;
    if (!shared.single_stream) {
        RangeSpec asked;
        asked.start = run.assignment.start;
        asked.last = run.end_cell() - 1;
        asked.if_range = if_range_validator(source);
        sent_validator = asked.if_range.has_value();
        range = std::move(asked);
    }

    HttpResponse response;
    Url answered = source.effective_link();
    if (first) {
        slot = std::move(first->connection);
        response = std::move(first->response);
        run.kept_probe = true;
        first.reset();
    } else {
        const Url link = source.effective_link();
        const bool had_connection = slot != nullptr;
        const Instant asked = clock.now();
        auto sent = co_await send_request(ticket.route().route.bind, slot, link, shared.client, range);
        if (!sent) co_return std::move(sent).error();
        const std::uint64_t us = elapsed_us(clock.now() - asked);
        if (had_connection) shared.lower_best_ttfb(us);
        ticket.route().note_ttfb(had_connection ? us : us / 2);
        response = std::move(sent->response);
        answered = std::move(sent->url);
    }

    // A whole answer in a content coding is decoded, unless the file itself is stored so.
    std::optional<ContentCoding> decode;
    if (auto coding = content_coding(response); coding && shared.single_stream && response.status == 200) {
        decode = known_content_coding(*coding);
        if (!decode) co_return EngineError::unexpected_response("unsupported content coding " + *coding);
        if (file_is_coded(*decode, answer_file_name(response, answered).value_or(""),
                          header_text(response, "content-type").value_or("")))
            decode.reset();
    }
    if (auto checked = check_answer(shared, source, run, response, sent_validator, decode.has_value()); !checked)
        co_return std::move(checked).error();
    if (decode) decode_body(*slot, *decode);

    run.tentative = !shared.single_stream && body_is_chunked(*slot);
    run.answer_end = run.assignment.start;
    run.buffer = shared.disk.pool->acquire();
    run.pipe = shared.disk.pipes->acquire();
    run.last_flush = clock.now();
    auto body = co_await read_assignment_body(ticket, *slot, run, meter);

    const double rate = rate_meter_update(meter, clock.now());
    auto final_flush = co_await queue_chunk_for_disk(shared, run, rate);
    if (!body) co_return std::move(body).error();
    if (!final_flush) co_return std::move(final_flush).error();

    if (decode && shared.size && !run.body_ended) {
        // The decoded file must end where the first answer said it does.
        char spare[1];
        auto last = co_await read_body(*slot, std::span<char>(spare), shared.options.data_timeout);
        if (last.kind == BodyRead::Kind::data) co_return EngineError::file_changed();
        if (last.kind != BodyRead::Kind::end) co_return EngineError::http(std::move(last.error));
        run.body_ended = true;
    }
    if (shared.single_stream && !shared.size) {
        shared.found_size.store(run.received);
        run.assignment.end->store(run.received);
        co_return RunOutcome{false};
    }
    if (run.received < std::min(run.hard_end, run.end_cell()))
        co_return EngineError::network(IoError{0, "connection closed before the range was complete"});
    if (run.tentative) {
        if (!co_await chunked_answer_whole(*slot, run, shared.options.data_timeout))
            co_return EngineError::http("chunked body does not match its Content-Range");
        if (auto counted = co_await disk_count(shared.disk, run.assignment.start, run.flushed); !counted)
            co_return EngineError::disk(std::move(counted).error());
        co_return RunOutcome{true};
    }
    bool clean = run.received == run.hard_end && run.body_ended;
    if (run.received == run.hard_end && !run.body_ended) {
        char spare[1];
        auto last = co_await read_body(*slot, std::span<char>(spare, 0), end_of_body_wait);
        clean = last.kind == BodyRead::Kind::end;
    }
    co_return RunOutcome{clean};
}

}  // namespace

WorkerTicket::WorkerTicket(std::shared_ptr<DownloadShared> shared, std::shared_ptr<RouteUse> route, std::size_t source)
    : shared_(std::move(shared)), route_(std::move(route)), source_(source) {
    route_->active.fetch_add(1);
    shared_->sources[source_].active.fetch_add(1);
}

WorkerTicket::WorkerTicket(WorkerTicket&& other) noexcept
    : shared_(std::move(other.shared_)),
      route_(std::move(other.route_)),
      source_(other.source_),
      held_(std::exchange(other.held_, std::nullopt)) {}

WorkerTicket::~WorkerTicket() {
    if (!shared_) return;
    release_held();
    route_->active.fetch_sub(1);
    shared_->sources[source_].active.fetch_sub(1);
}

void WorkerTicket::release_held() {
    if (!held_) return;
    const std::uint64_t id = *held_;
    held_.reset();
    shared_->release_assignment(id);
}

boost::asio::awaitable<WorkerEnd> connection_worker(WorkerTicket ticket, std::optional<FirstAssignment> first) {
    DownloadShared& shared = ticket.shared();
    RouteUse& route = ticket.route();
    Source& source = ticket.source();
    const Clock& clock = shared.clock;
    const std::size_t source_index = ticket.source_index();

    ConnectionSlot slot;
    if (!first) slot = co_await shared.spares->take_waiting(route.route.bind);
    RateMeter meter(meter_window, clock.now());
    std::optional<Instant> idle_since;
    std::uint64_t generation = source.generation.load();

    for (;;) {
        std::optional<Assignment> assignment;
        if (first) {
            assignment = first->assignment;
        } else {
            if (route.over_target()) co_return WorkerEnd{WorkerEndKind::released, {}, source_index, generation, {}};
            if (source.dropped.load()) co_return WorkerEnd{WorkerEndKind::finished, {}, source_index, generation, {}};
            // A connection claims bytes only once it is open: one still connecting (over a
            // network that swallows its packets it waits out the whole connect time-out) would
            // hold bytes that a working network could fetch meanwhile.
            if (!slot) {
                if (!shared.with_scheduler([](Scheduler& s) { return s.has_work(); }))
                    co_return WorkerEnd{WorkerEndKind::finished, {}, source_index, generation, {}};
                auto opened = co_await open_connection(route.route.bind, source.effective_link(), shared.client);
                if (!opened)
                    co_return WorkerEnd{WorkerEndKind::failed, std::move(opened).error(), source_index, generation, {}};
                slot = std::move(*opened);
                continue;
            }
            const double rate = rate_meter_update(meter, clock.now());
            // A request costs this route's round trip before its first byte.
            const std::uint64_t rtt_us = route.ttfb_us.load();
            const double lead = rtt_us == no_value_u64 ? 0.0 : static_cast<double>(rtt_us) / 1e6;
            assignment = shared.with_scheduler([rate, lead](Scheduler& s) { return s.assign(rate, lead); });
            if (!assignment) {
                const Instant now = clock.now();
                if (!idle_since) idle_since = now;
                if (now - *idle_since > idle_limit)
                    co_return WorkerEnd{WorkerEndKind::finished, {}, source_index, generation, {}};
                co_await clock.sleep_until(now + idle_poll);
                continue;
            }
        }

        idle_since.reset();
        ticket.hold(assignment->id);
        generation = source.generation.load();
        AssignmentRun run;
        run.assignment = *assignment;
        run.received = run.flushed = assignment->start;

        auto outcome = co_await run_assignment(ticket, slot, run, meter, first);
        const std::uint64_t stopped_at = run.received;
        const bool left = run.leaving != nullptr;
        if (!outcome && shared.single_stream) {
            // The next attempt starts again at byte 0 with an empty file.
            (void)co_await disk_reset(shared.disk);
            run.assignment.cursor->store(run.assignment.start);
        } else if (!outcome && run.tentative) {
            // Nothing of a chunked answer that failed counts: the whole assignment goes back.
            run.assignment.cursor->store(run.assignment.start);
        }
        ticket.release_held();
        if (!outcome)
            co_return WorkerEnd{WorkerEndKind::failed, std::move(outcome).error(), source_index, generation,
                                stopped_at};
        if (!outcome->clean) slot.reset();
        if (left) co_return WorkerEnd{WorkerEndKind::released, {}, source_index, generation, {}};
    }
}

}  // namespace wendaro
