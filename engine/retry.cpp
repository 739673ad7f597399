/*
 * Applies the failure policy: it classifies errors, computes jittered back-off delays, counts
 * failures per route, reshapes the scheduler for servers that limit requests, and decides what a
 * failed worker leads to. The pure helpers (is_retryable, backoff_delay, jittered) feed
 * probe_round_failed, back_off_route and handle_worker_failure. back_off_route updates a
 * RouteRetry and the Tuner and sets the route's not_before. note_route_progress and
 * reset_after_sleep clear that state again. handle_worker_failure may suspend to refresh a link,
 * and changes the source's link and generation, the LinkBook and the route.
 */
#include "engine/retry.hpp"

#include "platform/os/random.hpp"

#include <algorithm>
#include <limits>

namespace wendaro {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// SplitMix64: plenty for jitter, and cheap; seeded once per thread from the system random
// source (the steady clock when that is unavailable: jitter guards no secret).
std::uint64_t next_jitter_value() {
    // Each thread has its own state, seeded on its first draw; when random_u64 yields no value,
    // the steady clock's tick count seeds it instead.
    thread_local std::uint64_t state = [] {
        auto seed = random_u64();
        return seed ? *seed : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Only ServerAnswered errors match; any other kind returns false whatever its status field holds.
bool refused_status(const EngineError& e, std::initializer_list<std::uint16_t> statuses) {
    if (e.kind != EngineErrorKind::server_answered) return false;
    return std::find(statuses.begin(), statuses.end(), e.status) != statuses.end();
}

// A refused link: one a fresh probe may find again.
bool refused_link(const EngineError& e) { return refused_status(e, {401, 403, 404, 410}); }

}  // namespace

bool is_retryable(const EngineError& e) {
    switch (e.kind) {
        case EngineErrorKind::network:
        case EngineErrorKind::http:
        case EngineErrorKind::timed_out: return true;
        // A lasting TLS failure would recur on the next try, so only non-lasting ones are retried.
        case EngineErrorKind::tls: return !e.lasting;
        // Other 4xx and 5xx answers, 501 for one, end rather than retry.
        case EngineErrorKind::server_answered: return refused_status(e, {408, 425, 429, 500, 502, 503, 504, 509});
        default: return false;
    }
}

// k = 0 gives 0.8, k = 999 gives 1.1996, k = 1500 gives 1.0 (1500 mod 1000 = 500).
double jitter_factor(std::uint64_t k) { return 0.8 + static_cast<double>(k % 1000) / 2500.0; }

Duration jittered(Duration d, std::uint64_t k) {
    // Scaled in double seconds and cast back, which truncates toward zero: 1 s at factor 1.1996
    // becomes 1.1996 s.
    return std::chrono::duration_cast<Duration>(Seconds(Seconds(d).count() * jitter_factor(k)));
}

Duration jittered(Duration d) { return jittered(d, next_jitter_value()); }

Duration backoff_delay(std::uint32_t failures) {
    // failures 0 gives 500 ms, 1 gives 1 s, 4 gives 8 s, and 5 gives 16 s, which is capped to 15
    // s. Clamping the shift at 5 keeps 1u << n from overflowing for large counts.
    const Duration d = std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(failures, 5));
    return std::min<Duration>(d, std::chrono::seconds(15));
}

FailureVerdict probe_round_failed(std::uint32_t& attempts, std::vector<std::string>& notes, const EngineError& e,
                                  Instant now, Instant started, std::optional<Duration> give_up_after) {
    // A non-retryable error ends the download before attempts or notes are touched.
    if (!is_retryable(e)) return FailureVerdict::end(e);
    if (give_up_after && now - started > *give_up_after)
        return FailureVerdict::end(EngineError::kept_failing(e.to_string()));
    // Saturates, so the count never wraps to zero.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    // The notes are replaced by one entry, not appended to.
    notes.assign(1, "probe failed: " + e.to_string());
    // Retry-After is honoured only for ServerAnswered. Otherwise the back-off for the new count
    // applies: a first failure makes attempts 1, giving 1 s jittered into [0.8 s, 1.2 s).
    Duration delay = e.kind == EngineErrorKind::server_answered && e.retry_after
                         ? std::chrono::duration_cast<Duration>(*e.retry_after)
                         : jittered(backoff_delay(attempts));
    FailureVerdict verdict;
    // A jittered 0.8 s, or a Retry-After of 0, is raised to 1 s.
    verdict.delay = std::max(delay, min_retry_delay);
    return verdict;
}

RouteBackOff back_off_route(RouteRetry& route, Tuner& tuner, const EngineError& e, Instant now,
                            std::uint64_t others_running, std::uint64_t route_bytes, std::optional<std::uint64_t> at) {
    const bool refused = refused_status(e, {429, 503, 509});
    const bool too_many = refused_status(e, {429});
    // The tuner counts every connection on the route, the failed one included.
    if (refused) tuner.back_off(now, others_running + 1, too_many);

    if (!route.last_failure_at) {
        ++route.failures;
    } else if (now < *route.last_failure_at + std::chrono::milliseconds(300)) {
        // Connections that fail together count once (a failure in the future counts the same).
    } else {
        // No new bytes since the last counted failure means the failures are in a row. New bytes
        // restart the count: failures 3 with bytes_at_failure 1000 and route_bytes 1500 gives 1.
        if (route_bytes <= route.bytes_at_failure) {
            ++route.failures;
        } else {
            route.failures = 1;
        }
        // Bytes before the offset that failed last time, fetched again or by other connections,
        // are no way past it.
        if (at && at == route.failed_at) route.failures = std::max(route.failures, route.failures_at_offset + 1);
    }
    // Guarantees at least one even for a failure folded into a burst after note_route_progress
    // cleared the count.
    route.failures = std::max<std::uint32_t>(route.failures, 1);
    // Two failures at offset 4096 leave failures_at_offset 2. If bytes in between reset failures
    // to 1, a third failure at 4096 counts max(1, 3) = 3.
    if (at) {
        if (at != route.failed_at) route.failures_at_offset = 0;
        route.failed_at = at;
        route.failures_at_offset = std::max(route.failures_at_offset, route.failures);
    }
    // Refreshed even for a folded failure, so failures arriving steadily within 300 ms of each
    // other count once in total.
    route.last_failure_at = now;
    route.bytes_at_failure = route_bytes;

    Duration delay;
    if (e.kind == EngineErrorKind::server_answered && e.retry_after) {
        delay = std::max<Duration>(std::chrono::duration_cast<Duration>(*e.retry_after), min_retry_delay);
    } else if (too_many || (refused && others_running == 0)) {
        // failures 1 gives exp 2, so 4 s; failures of 5 or more give exp 6, so 64 s capped at 60
        // s, then jittered to just under 72 s at most.
        const std::uint32_t exp = std::min<std::uint32_t>(route.failures, 5) + 1;
        delay = jittered(std::min<Duration>(std::chrono::seconds(1u << exp), std::chrono::seconds(60)));
    } else if (refused) {
        // Refused while other connections still run on the route: a short fixed wait, since the
        // others show the route works.
        delay = jittered(std::chrono::milliseconds(500));
    } else {
        delay = jittered(backoff_delay(route.failures));
    }
    route.not_before = now + delay;
    // too_many tells the caller to switch the scheduler and add the note.
    return RouteBackOff{delay, too_many};
}

void limit_requests(Scheduler& scheduler) {
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    // Unbounded chunk sizes let each connection take a whole range.
    scheduler.min_chunk = unbounded;
    scheduler.max_chunk = unbounded;
    scheduler.default_chunk = unbounded;
    // 8ull << 20 is 8 MiB; both floors only raise the current values.
    scheduler.min_split = std::max<std::uint64_t>(scheduler.min_split, 8ull << 20);
    scheduler.steal_unit = std::max(scheduler.steal_unit, 10.0);
    scheduler.tail_splits = false;
}

bool add_note_once(std::vector<std::string>& notes, std::string_view note, std::string_view marker) {
    // The marker is matched as a substring of any note, so the note itself must contain its marker
    // to be added only once.
    for (const auto& n : notes)
        if (n.find(marker) != std::string::npos) return false;
    notes.emplace_back(note);
    return true;
}

void note_route_progress(RouteRetry& route, std::uint64_t seen_bytes, std::uint64_t bytes) {
    if (bytes <= seen_bytes) return;
    // While a failure is on record, growth that does not pass bytes_at_failure (bytes fetched
    // again) does not heal the route.
    if (route.last_failure_at && bytes <= route.bytes_at_failure) return;
    // failed_at and failures_at_offset stay, so a later failure at the same offset still counts on
    // from there.
    route.failures = 0;
    route.error.reset();
}

void reset_after_sleep(RouteRetry& route, Instant now) {
    // not_before = now lets connections open at once; last_failure_at and bytes_at_failure are
    // kept.
    route.failures = 0;
    route.failed_at.reset();
    route.failures_at_offset = 0;
    route.not_before = now;
}

std::optional<EngineError> stalled_too_long(Instant now, Instant last_progress, std::optional<Duration> give_up_after,
                                            const std::optional<std::string>& last_error) {
    // Unset never stalls; the elapsed time must be strictly longer than the limit.
    if (!give_up_after || now - last_progress <= *give_up_after) return std::nullopt;
    return EngineError::kept_failing(last_error ? *last_error : std::string("no data received"));
}

void prune_recent_failures(std::vector<Instant>& recent, Instant now) {
    // Instants ahead of now (a clock stepped back) are kept.
    std::erase_if(recent, [&](Instant t) { return t <= now && now - t >= 60s; });
}

boost::asio::awaitable<FailureVerdict> handle_worker_failure(const EngineError& e, const WorkerEnd& end,
                                                             std::deque<Source>& sources, LinkBook& book,
                                                             FailedRoute route, std::optional<std::uint64_t> size,
                                                             bool resumable, const Clock& clock,
                                                             const ProbeLink& refresh) {
    // An out-of-range source index gives null, which skips both link branches below.
    Source* source = end.source < sources.size() ? &sources[end.source] : nullptr;
    FailureVerdict verdict;  // retry_later, at once, unless a step below says otherwise

    auto back_off = [&](FailureOutcome outcome) {
        const RouteBackOff b =
            back_off_route(route.retry, route.tuner, e, clock.now(), route.others_running, route.bytes, end.failed_at);
        verdict.outcome = outcome;
        verdict.delay = b.delay;
        if (b.limit_requests) {
            verdict.limit_requests = true;
            if (book.notes) add_note_once(*book.notes, limits_requests_note, "limits requests");
        }
    };
    auto end_download = [&](EngineError error) {
        verdict.outcome = FailureOutcome::end_download;
        verdict.error = std::move(error);
    };

    // The worker ran under an older generation of the link, so no error is recorded and no
    // back-off is applied.
    if (refused_link(e) && source && end.generation < source->generation.load(std::memory_order_acquire)) {
        // From before a refresh: the link it was refused is gone.
        route.retry.not_before = clock.now();
        co_return verdict;
    }
    book.last_error = e.to_string();
    route.retry.error = book.last_error;

    // These end the download whatever is_retryable says.
    if (e.kind == EngineErrorKind::file_changed || e.kind == EngineErrorKind::disk) {
        end_download(e);
        co_return verdict;
    }
    if (refused_link(e) && source) {
        prune_recent_failures(book.recent_link_failures, clock.now());
        bool other_left = false;
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (i != end.source && !sources[i].dropped.load(std::memory_order_acquire)) other_left = true;

        // Three refreshes already inside the 60 s window: no further refresh.
        bool give_up = book.recent_link_failures.size() >= 3;
        if (!give_up) {
            book.recent_link_failures.push_back(clock.now());
            // Suspends here; the source and the book may be read by others meanwhile on the task's
            // executor.
            auto fresh = co_await refresh(source->link);
            if (fresh) {
                // A different size or range support means the file itself changed.
                if (fresh->size != size || fresh->resumable != resumable) {
                    end_download(EngineError::file_changed());
                    co_return verdict;
                }
                source->set_effective_link(fresh->url);
                // Bumping the generation makes refusals still arriving from the old link stale.
                source->generation.fetch_add(1, std::memory_order_acq_rel);
                route.retry.not_before = clock.now();
                co_return verdict;
            }
            // A retryable refresh failure keeps the source and backs off; any other failure goes
            // on to give up.
            if (is_retryable(fresh.error())) {
                back_off(FailureOutcome::retry_later);
                co_return verdict;
            }
            give_up = true;
        }
        // The source is dropped only while some other source is not dropped.
        if (other_left) {
            source->dropped.store(true, std::memory_order_release);
            if (book.notes) book.notes->emplace_back(mirror_dropped_note);
            back_off(FailureOutcome::drop_source);
            co_return verdict;
        }
        // As the last source, the download ends with LinkExpired when three refreshes lie in the
        // window (this one's included); otherwise it ends with the refusal itself.
        end_download(book.recent_link_failures.size() >= 3 ? EngineError::link_expired() : e);
        co_return verdict;
    }
    if (is_retryable(e)) {
        back_off(FailureOutcome::retry_later);
        co_return verdict;
    }
    end_download(e);
    co_return verdict;
}

}  // namespace wendaro
