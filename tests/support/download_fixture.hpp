// Whole downloads against the test server, for the engine's tests: jobs for the server's paths,
// one download run to its end on the calling thread, and the snapshots it reported.
//
// Thread: the fixture's members are called from the test's thread. The progress sink runs on
// the thread that runs the download; it calls `on_snapshot` there and keeps the snapshot under
// the fixture's mutex.
#pragma once

#include "engine/download.hpp"
#include "engine/routes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wendaro::test {

// Runs one download on an io_context of the calling thread until it returns.
Result<Outcome, EngineError> run_download_to_end(Job job, DownloadOptions options,
                                                 WatchReceiver<std::vector<Route>> routes,
                                                 WatchReceiver<JobControl> control, ProgressSink sink,
                                                 DownloadSeams seams = {});

// The range requests from requests[from] on whose first byte `done` already holds (their range
// headers), the probe's requests for byte 0 or 1 alone left out: a download that resumes from
// a journal of `done` asks for none.
std::vector<std::string> ranges_asked_again(const std::vector<Request>& requests, std::size_t from,
                                            const RangeSet& done);

// The default options, with a runtime of the test's own (see test_runtime).
DownloadOptions download_options();

// The limiters of the system's default route, shared by every download of a test program.
NetworkLimiters& default_limiters();

class DownloadFixture : public ::testing::Test {
protected:
    // A job for the server's path (or paths: the first link, then the others), saved under out().
    Job job_for(const std::string& path, std::optional<std::string> name = std::nullopt);
    Job job_for_paths(const std::vector<std::string>& paths);

    // Runs the job to its end with the fixture's routes, control, options and seams.
    Result<Outcome, EngineError> run(Job job);

    bool seen(const std::function<bool(const Snapshot&)>& pred);
    bool downloading_seen();
    // Whether a snapshot of the main loop gave the verdict.
    bool verdict_seen(Verdict v);

    std::filesystem::path out(const std::string& name) const { return dir.path() / "out" / name; }

    TempDir dir;
    TestServer server;
    std::pair<WatchSender<std::vector<Route>>, WatchReceiver<std::vector<Route>>> routes =
        make_watch(std::vector<Route>{default_route(default_limiters())});
    std::pair<WatchSender<JobControl>, WatchReceiver<JobControl>> control = make_watch(JobControl::run);
    std::mutex mutex;
    std::vector<Snapshot> snapshots;  // under mutex while a download runs
    std::function<void(const Snapshot&)> on_snapshot;
    DownloadSeams seams;
    DownloadOptions options = download_options();
};

}  // namespace wendaro::test
