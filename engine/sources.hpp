// The links a download fetches from: the main link and the mirrors shown to serve the same
// file. A mirror is admitted only when its size and range support match the main link's and
// either both announce the same SHA-256 or three samples of its bytes (start, middle, end)
// equal the main link's. A connection refused with 401, 403, 404 or 410 makes the download
// probe that link again for a fresh final link; a link that keeps being refused is dropped
// while other links remain, and ends the download when it was the last.
//
// Threads: the admission and the failure handling run on the download task alone and await
// the network calls they are given (which hold the route binding); a source's effective link
// is replaced there while workers, on the same strand, read it. Time comes from the Clock.
#pragma once

#include "engine/errors.hpp"
#include "engine/probe.hpp"
#include "engine/retry.hpp"
#include "engine/shared.hpp"
#include "engine/tuner.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

// Appends the Source of `link` as its probe `info` found it.
void add_source(std::deque<Source>& sources, const Url& link, const ProbeInfo& info);

// Probes a link over the binding the caller chose.
using ProbeLink = std::function<boost::asio::awaitable<Result<ProbeInfo, EngineError>>(const Url& link)>;
// Fetches exactly `len` bytes of `link` from `start` over the same binding.
using SampleLink = std::function<boost::asio::awaitable<Result<std::string, EngineError>>(
    const Url& link, std::uint64_t start, std::uint64_t len)>;

enum class SameFile : std::uint8_t { yes, no, compare_samples };

// The header test of a mirror `x` against the main link `m`: equal known sizes and `x`
// resumable, then equal announced SHA-256s when both announce one, else the samples decide.
SameFile same_file_by_headers(const ProbeInfo& m, const ProbeInfo& x);

// The offsets of the three samples of a file of `size` bytes, each min(size, 4096) long.
std::vector<std::uint64_t> sample_offsets(std::uint64_t size);

// Probes each mirror in turn and appends a Source for every one that serves the same file;
// each one skipped gets its note ("mirror skipped (different file): HOST" or
// "mirror skipped (MESSAGE): HOST").
boost::asio::awaitable<void> admit_mirrors(const std::vector<Url>& mirrors, const ProbeInfo& main,
                                           std::deque<Source>& sources, std::vector<std::string>& notes,
                                           ProbeLink probe, SampleLink sample);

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

// What the task does next.
struct FailureVerdict {
    std::optional<EngineError> fatal;  // stop the download with it
    bool limit_requests = false;       // 429: switch the scheduler to whole ranges
};

// Handles a worker that ended with `failed` and `error`, from `end`'s source and generation: stale refusals from before
// a refresh are ignored; FileChanged and Disk are fatal; a refused link is refreshed through `refresh` (the source's
// link over the worker's route), at most three times within 60 s, then dropped or, as the last source, fatal with
// LinkExpired; a refresh that shows another size or range support is fatal FileChanged; other retryable errors back the
// route off; the rest is fatal. `size` and `resumable` are the download's.
boost::asio::awaitable<FailureVerdict> handle_worker_failure(const EngineError& error, const WorkerEnd& end,
                                                             std::deque<Source>& sources, LinkBook& book,
                                                             FailedRoute route, std::optional<std::uint64_t> size,
                                                             bool resumable, const Clock& clock,
                                                             const ProbeLink& refresh);

}  // namespace wendaro
