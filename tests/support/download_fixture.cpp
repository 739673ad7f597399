/*
 * Runs whole downloads for the engine's tests. run_download_to_end drives the run_download
 * coroutine on an io_context of its own until it ends, then removes a completed download's
 * journal. DownloadFixture builds jobs from the test server's links, saved under the temporary
 * folder's out directory. It runs them with its own routes, control, options and seams, and stores
 * every snapshot under its mutex for seen and its wrappers to query. ranges_asked_again checks the
 * range headers of recorded requests against a RangeSet.
 */
#include "tests/support/download_fixture.hpp"

#include "tests/support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>

namespace wendaro::test {

Result<Outcome, EngineError> run_download_to_end(Job job, DownloadOptions options,
                                                 WatchReceiver<std::vector<Route>> routes,
                                                 WatchReceiver<JobControl> control, ProgressSink sink,
                                                 DownloadSeams seams) {
    boost::asio::io_context io;
    std::optional<Result<Outcome, EngineError>> out;
    boost::asio::co_spawn(io,
                          run_download(std::move(job), std::move(options), std::move(routes), std::move(control),
                                       std::move(sink), std::move(seams)),
                          [&](std::exception_ptr e, Result<Outcome, EngineError> r) {
                              // An exception from the download is rethrown out of io.run into the
                              // test.
                              if (e) std::rethrow_exception(e);
                              out = std::move(r);
                          });
    // run returns once the coroutine has ended, with `out` set. For a Completed outcome with a
    // journal path, the journal is then removed.
    io.run();
    // As the manager does once it has recorded the completion.
    if (*out)
        if (const auto* done = std::get_if<Completed>(&**out); done && !done->journal.empty())
            remove_quietly(done->journal);
    return std::move(*out);
}

std::vector<std::string> ranges_asked_again(const std::vector<Request>& requests, std::size_t from,
                                            const RangeSet& done) {
    std::vector<std::string> again;
    for (std::size_t i = from; i < requests.size(); ++i) {
        const std::string* range = requests[i].header("range");
        // Requests without a byte range are skipped, and so are the probe's one-byte requests for
        // byte 0 or 1.
        if (range == nullptr || !range->starts_with("bytes=") || *range == "bytes=0-0" || *range == "bytes=1-1")
            continue;
        // stoull reads the digits up to the dash: "bytes=4096-8191" gives 4096.
        const std::uint64_t start = std::stoull(range->substr(6));
        // Range ends are exclusive: a done range of 0 to 4096 holds 4095 but not 4096.
        if (std::any_of(done.ranges.begin(), done.ranges.end(),
                        [&](const ByteRange& r) { return r.start <= start && start < r.end; }))
            again.push_back(*range);
    }
    return again;
}

DownloadOptions download_options() {
    DownloadOptions options;
    options.runtime = test_runtime();
    return options;
}

NetworkLimiters& default_limiters() {
    // A function-local static, made once on first use and shared by every fixture of the program.
    static NetworkLimiters registry;
    return registry;
}

Job DownloadFixture::job_for(const std::string& path, std::optional<std::string> name) {
    Job job = job_for_paths({path});
    job.file_name = std::move(name);
    return job;
}

Job DownloadFixture::job_for_paths(const std::vector<std::string>& paths) {
    Job job;
    // Each path becomes one of the server's links, parsed and taken as valid, in the order given.
    for (const auto& p : paths) job.urls.push_back(*parse_url(server.url(p)));
    job.dir = dir.path() / "out";
    return job;
}

Result<Outcome, EngineError> DownloadFixture::run(Job job) {
    // on_snapshot is called before the lock is taken. The sink runs on the thread that runs the
    // download, which run_download_to_end makes the calling thread.
    ProgressSink sink = [this](Snapshot s) {
        if (on_snapshot) on_snapshot(s);
        std::lock_guard lock(mutex);
        snapshots.push_back(std::move(s));
    };
    return run_download_to_end(std::move(job), options, routes.second, control.second, std::move(sink), seams);
}

bool DownloadFixture::seen(const std::function<bool(const Snapshot&)>& pred) {
    // The lock guards against the sink storing snapshots while the list is read.
    std::lock_guard lock(mutex);
    return std::any_of(snapshots.begin(), snapshots.end(), pred);
}

bool DownloadFixture::downloading_seen() {
    return seen([](const Snapshot& s) { return s.phase == Phase::downloading; });
}

bool DownloadFixture::verdict_seen(Verdict v) {
    // Only snapshots in the downloading phase count toward a verdict.
    return seen([v](const Snapshot& s) { return s.phase == Phase::downloading && s.verdict == v; });
}

}  // namespace wendaro::test
