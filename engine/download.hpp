// One download from its first request to the verified file in its folder: probe over the
// available routes, names and journal, free-space check, sparse partial file and its disk
// writer, then a main loop that every tick measures, tunes, plans connections on every route
// and reports a snapshot while connection workers fetch the bytes; at the end flush, close,
// checksum, the never-replacing move into place and the journal's deletion. It stops on Pause
// (flush and journal) or Cancel (partial file and journal deleted), waits for a network when
// there is none, and retries failed probe rounds.
//
// Threads: `run_download` may be awaited on any executor of the runtime; it runs itself and
// its workers on a strand of its own. The progress sink is called from that strand.
// Ownership: the task owns its job, options and receivers; once the files are prepared, the
// transfer it hands them to owns the disk handle, the journal and the join set of workers;
// workers share the download's state by reference count and are aborted before it returns.
#pragma once

#include "engine/errors.hpp"
#include "engine/job.hpp"
#include "engine/journal.hpp"
#include "engine/routes.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/async/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace wendaro {

// Where a download meets the system, replaceable by tests.
struct DownloadSeams {
    const Clock* clock = nullptr;  // null: the system's steady clock
    // Free bytes for the user on the volume holding a folder; none when unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Time the machine has spent suspended so far (CLOCK_BOOTTIME − CLOCK_MONOTONIC). It grows
    // only while the machine sleeps, so a slow loop or a clock step is never taken for sleep.
    std::function<Duration()> suspended;
    std::function<Result<void, IoError>(const std::filesystem::path&, const Journal&)> write_journal;
    // Called on the disk writer's thread before each write (offset, length in bytes); unset: none.
    std::function<void(std::uint64_t, std::size_t)> before_disk_write;
    // Called on the download's strand as each connection worker's task starts; a test throws
    // from it to end a worker by an exception. Unset: none.
    std::function<void()> worker_starting;
};

// The time the machine has been suspended since boot.
Duration machine_suspended_time();

boost::asio::awaitable<Result<Outcome, EngineError>> run_download(Job job, DownloadOptions options,
                                                                  WatchReceiver<std::vector<Route>> routes,
                                                                  WatchReceiver<JobControl> control, ProgressSink sink);
boost::asio::awaitable<Result<Outcome, EngineError>> run_download(Job job, DownloadOptions options,
                                                                  WatchReceiver<std::vector<Route>> routes,
                                                                  WatchReceiver<JobControl> control, ProgressSink sink,
                                                                  DownloadSeams seams);

}  // namespace wendaro
