// What the manager hands one download job and what the job hands back.
//
// `Job` and `DownloadOptions` are built by the manager task when it starts a queued download
// and are then owned by that job for its whole run (the shared `Limiter` aside). The manager
// keeps the sending side of the job's `JobControl` watch; the job watches the receiving side.
// `ProgressSink` is called from the job's task, on any runtime thread.
#pragma once

#include "engine/hash.hpp"
#include "engine/item.hpp"
#include "engine/limit.hpp"
#include "engine/record.hpp"
#include "platform/base/url.hpp"
#include "platform/base/version.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wendaro {

class EngineRuntime;

// The value of a job's control watch; the job always sees the latest value.
enum class JobControl : std::uint8_t {
    run = 0,     // keep going; the value the channel starts with
    pause = 1,   // stop, keep the partial file and the journal
    cancel = 2,  // stop and drop the partial file and the journal
};

// One download as the transfer engine sees it, built fresh from its record at every start.
struct Job {
    std::vector<Url> urls;  // main link first, then mirrors; links that do not parse are left out
    std::filesystem::path dir;
    std::vector<HeaderPair> headers;       // plain headers, then the sensitive ones in the clear
    std::optional<std::string> file_name;  // the name the user asked for
    std::optional<ChecksumSpec> checksum;
    // The name the download has so far (the record's shown name): the one an earlier run chose,
    // perhaps numbered, whose partial file and journal a new run takes up again; else the asked
    // name or the link's. None: the engine goes by the asked name and the link alone.
    std::optional<std::string> shown_name;
};

// The fixed transfer settings of one job. They never change while the job runs; only the
// speed limit can, through the shared limiter.
struct DownloadOptions {
    std::string user_agent{default_user_agent};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds header_timeout{20'000};
    std::chrono::milliseconds data_timeout{20'000};
    std::uint64_t initial_connections = 8;     // each route's starting target, opened once the probe allows
    std::uint64_t connections_per_route = 32;  // most connections on one route
    std::uint64_t max_connections = 64;        // most connections of the download over all routes
    std::uint64_t min_chunk = 1'048'576;       // bytes
    std::uint64_t max_chunk = 1'073'741'824;   // bytes
    std::uint64_t default_chunk = 4'194'304;   // bytes, while a connection's rate is unknown
    double chunk_secs = 8.0;                   // seconds of data one chunk holds at its connection's rate
    std::uint64_t min_split = 131'072;         // bytes, smallest piece split off a running range
    double steal_unit = 0.4;                   // seconds
    bool fair_share = true;
    std::uint64_t write_buffer = 262'144;  // body bytes gathered before they go to the disk writer
    std::chrono::milliseconds journal_interval{500};
    std::chrono::milliseconds tick{250};
    std::optional<std::chrono::milliseconds> give_up_after;          // none: never give up
    std::shared_ptr<Limiter> limiter = std::make_shared<Limiter>();  // global limit, shared by every job
    std::uint64_t map_blocks = 256;
    // The pools and the TLS configuration of the engine, shared by every job; needed to run one.
    std::shared_ptr<EngineRuntime> runtime;
};

// The options the manager gives a job: the defaults, with the connection counts taken from
// `connections_per_network` N (clamped to at least 1): each route starts with at most N of the
// default `initial_connections` and runs at most N; the manager's global limiter and its runtime.
DownloadOptions options_for_job(std::uint64_t connections_per_network, std::shared_ptr<Limiter> limiter,
                                std::shared_ptr<EngineRuntime> runtime);

// How a job ends when it ends without an error.
struct Completed {
    std::filesystem::path path;  // the final file's full path
    std::uint64_t size = 0;      // its length in bytes
    // The download's journal, still beside the file (empty: none). Whoever records the
    // completion deletes it after the record is safe, so that a stop in between finds the file
    // in place and complete, and does not fetch it again.
    std::filesystem::path journal;
    bool operator==(const Completed&) const = default;
};
struct Paused {
    bool operator==(const Paused&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
using Outcome = std::variant<Completed, Paused, Cancelled>;

// The callback through which a running job reports its live figures. It holds the manager
// and the download's id; calling it after the download left the list changes nothing.
using ProgressSink = std::function<void(Snapshot)>;

}  // namespace wendaro
