#include "engine/sources.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>

namespace wendaro {

namespace {

using namespace std::chrono_literals;

bool refused_link(const EngineError& e) {
    return e.kind == EngineErrorKind::server_answered &&
           (e.status == 401 || e.status == 403 || e.status == 404 || e.status == 410);
}

std::string skipped_note(const EngineError& e, const Url& mirror) {
    return "mirror skipped (" + e.to_string() + "): " + mirror.host;
}

std::string different_note(const Url& mirror) { return "mirror skipped (different file): " + mirror.host; }

enum class Samples : std::uint8_t { equal, differ, failed };

// Compares the three samples of both links, each pair fetched at the same time.
boost::asio::awaitable<std::pair<Samples, std::optional<EngineError>>> compare_samples(const ProbeInfo& m,
                                                                                       const ProbeInfo& x,
                                                                                       const SampleLink& sample) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::uint64_t size = *m.size;
    const std::uint64_t k = std::min<std::uint64_t>(size, 4096);
    if (k == 0) co_return std::pair{Samples::equal, std::nullopt};
    for (std::uint64_t offset : sample_offsets(size)) {
        auto [a, b] = co_await (sample(m.url, offset, k) && sample(x.url, offset, k));
        if (!a) co_return std::pair{Samples::failed, std::optional(a.error())};
        if (!b) co_return std::pair{Samples::failed, std::optional(b.error())};
        if (*a != *b) co_return std::pair{Samples::differ, std::nullopt};
    }
    co_return std::pair{Samples::equal, std::nullopt};
}

}  // namespace

void add_source(std::deque<Source>& sources, const Url& link, const ProbeInfo& info) {
    sources.emplace_back(link, info.url, info.etag, info.last_modified, info.etag_confirmed, info.last_modified_strong);
}

SameFile same_file_by_headers(const ProbeInfo& m, const ProbeInfo& x) {
    if (!m.size || !x.size || *m.size != *x.size || !x.resumable) return SameFile::no;
    if (m.checksum && x.checksum) return *m.checksum == *x.checksum ? SameFile::yes : SameFile::no;
    return SameFile::compare_samples;
}

std::vector<std::uint64_t> sample_offsets(std::uint64_t size) {
    const std::uint64_t k = std::min<std::uint64_t>(size, 4096);
    return {0, (size - k) / 2, size - k};
}

boost::asio::awaitable<void> admit_mirrors(const std::vector<Url>& mirrors, const ProbeInfo& main,
                                           std::deque<Source>& sources, std::vector<std::string>& notes,
                                           ProbeLink probe, SampleLink sample) {
    for (const Url& mirror : mirrors) {
        auto info = co_await probe(mirror);
        if (!info) {
            notes.push_back(skipped_note(info.error(), mirror));
            continue;
        }
        SameFile same = same_file_by_headers(main, *info);
        if (same == SameFile::compare_samples) {
            auto [samples, error] = co_await compare_samples(main, *info, sample);
            if (samples == Samples::failed) {
                notes.push_back(skipped_note(*error, mirror));
                continue;
            }
            same = samples == Samples::equal ? SameFile::yes : SameFile::no;
        }
        if (same == SameFile::yes) add_source(sources, mirror, *info);
        else notes.push_back(different_note(mirror));
    }
}

void prune_recent_failures(std::vector<Instant>& recent, Instant now) {
    std::erase_if(recent, [&](Instant t) { return t <= now && now - t >= 60s; });
}

boost::asio::awaitable<FailureVerdict> handle_worker_failure(const EngineError& e, const WorkerEnd& end,
                                                             std::deque<Source>& sources, LinkBook& book,
                                                             FailedRoute route, std::optional<std::uint64_t> size,
                                                             bool resumable, const Clock& clock,
                                                             const ProbeLink& refresh) {
    Source* source = end.source < sources.size() ? &sources[end.source] : nullptr;
    FailureVerdict verdict;

    auto back_off = [&] {
        const RouteBackOff b =
            back_off_route(route.retry, route.tuner, e, clock.now(), route.others_running, route.bytes, end.failed_at);
        if (b.limit_requests) {
            verdict.limit_requests = true;
            if (book.notes) add_note_once(*book.notes, limits_requests_note, "limits requests");
        }
    };

    if (refused_link(e) && source && end.generation < source->generation.load(std::memory_order_acquire)) {
        route.retry.not_before = clock.now();
        co_return verdict;
    }
    book.last_error = e.to_string();
    route.retry.error = book.last_error;

    if (e.kind == EngineErrorKind::file_changed || e.kind == EngineErrorKind::disk) {
        verdict.fatal = e;
        co_return verdict;
    }
    if (refused_link(e) && source) {
        prune_recent_failures(book.recent_link_failures, clock.now());
        bool other_left = false;
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (i != end.source && !sources[i].dropped.load(std::memory_order_acquire)) other_left = true;

        bool give_up = book.recent_link_failures.size() >= 3;
        if (!give_up) {
            book.recent_link_failures.push_back(clock.now());
            auto fresh = co_await refresh(source->link);
            if (fresh) {
                if (fresh->size != size || fresh->resumable != resumable) {
                    verdict.fatal = EngineError::file_changed();
                    co_return verdict;
                }
                source->set_effective_link(fresh->url);
                source->generation.fetch_add(1, std::memory_order_acq_rel);
                route.retry.not_before = clock.now();
                co_return verdict;
            }
            if (is_retryable(fresh.error())) {
                back_off();
                co_return verdict;
            }
            give_up = true;
        }
        if (other_left) {
            source->dropped.store(true, std::memory_order_release);
            if (book.notes) book.notes->emplace_back(mirror_dropped_note);
            back_off();
            co_return verdict;
        }
        verdict.fatal = book.recent_link_failures.size() >= 3 ? EngineError::link_expired() : e;
        co_return verdict;
    }
    if (is_retryable(e)) {
        back_off();
        co_return verdict;
    }
    verdict.fatal = e;
    co_return verdict;
}

}  // namespace wendaro
