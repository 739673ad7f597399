// Connection workers run on their own against the test server, on a file of 2 MiB: what a
// worker hands to the disk writer, what it gives back to the scheduler and how it ends, when
// an answer stops short, runs past its assignment or stalls.
#include "engine/worker.hpp"

#include "engine/probe.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/fast_clock.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t file_size = 2 << 20;
constexpr std::uint64_t cut = 700'001;  // where an answer that stops short stops

RangeSet ranges(std::initializer_list<ByteRange> list) {
    RangeSet s;
    for (const auto& r : list) s.insert(r.start, r.end);
    return s;
}

// One file on its own server, its partial file with a disk writer, and the download's shared
// state; workers run one at a time on the calling thread.
struct WorkerBed {
    test::TempDir dir;
    test::TestServer server;
    test::FastClock clock{50};  // the 4 s a worker without work waits pass in 80 ms
    test::Content content = test::Content::seeded(file_size, 17);
    test::FileSpec served{.content = content};
    std::shared_ptr<RouteUse> route = std::make_shared<RouteUse>(default_route(test::default_limiters()));
    std::shared_ptr<DownloadShared> shared;
    ClientConfig client{.runtime = test::test_runtime()};
    asio::io_context io;

    // The first request for the file is answered as `first` makes it from the file's own
    // answer; every later one as the file's own answer.
    void serve(std::function<test::Reply(test::Reply)> first) {
        server.on("/f.bin", [served = served, first](const test::Request& r) {
            test::Reply reply = test::serve_file(served, r);
            return r.on_path == 1 && first ? first(std::move(reply)) : reply;
        });
    }

    // The download's shared state with the whole file pending, handed out from its start in
    // chunks of `chunk` bytes, whatever rate a connection shows.
    void start(std::uint64_t chunk, DownloadOptions options = {}) {
        auto file = open_partial_file(dir.path() / "f.bin.wendaro", file_size, true);
        ASSERT_TRUE(file);
        auto disk = spawn_disk_writer(std::move(*file), {}, options.write_buffer + 65536);
        ASSERT_TRUE(disk);
        Scheduler s;
        s.pending.insert(0, file_size);
        s.min_chunk = s.default_chunk = s.max_chunk = chunk;
        s.fair_share = false;
        shared =
            std::make_shared<DownloadShared>(file_size, std::move(options), client, *disk, false, std::move(s), clock);
        const Url link = *parse_url(server.url("/f.bin"));
        shared->sources.emplace_back(link, link, std::nullopt, std::nullopt, false);
    }

    WorkerEnd run_worker(std::optional<FirstAssignment> first = std::nullopt) {
        WorkerTicket ticket(shared, route, 0);
        if (first) ticket.hold(first->assignment.id);
        return test::run_coro(io, connection_worker(std::move(ticket), std::move(first)));
    }

    // The probe's open-ended answer with its connection, continued from the first assignment.
    FirstAssignment kept_probe() {
        ConnectionSlot slot;
        auto sent = test::run_coro(
            io, probe_request(slot, *parse_url(server.url("/f.bin")), client, std::nullopt, std::nullopt));
        EXPECT_TRUE(sent);
        auto a = shared->with_scheduler([](Scheduler& s) { return s.assign(0.0); });
        EXPECT_TRUE(a && a->start == 0);
        return FirstAssignment{*a, std::move(slot), std::move(sent->response)};
    }

    // The ranges on disk; every one of them holds the file's bytes.
    RangeSet on_disk() {
        auto flushed = test::run_coro(io, disk_flush(shared->disk));
        EXPECT_TRUE(flushed);
        if (!flushed) return {};
        const std::string bytes = test::read_file(dir.path() / "f.bin.wendaro");
        for (const auto& r : flushed->ranges)
            EXPECT_TRUE(bytes.compare(r.start, r.size(), content.slice(r.start, r.size())) == 0)
                << "wrong bytes in [" << r.start << ", " << r.end << ")";
        return *flushed;
    }
    RangeSet pending() {
        return shared->with_scheduler([](Scheduler& s) { return s.pending; });
    }
    std::vector<test::Request> requests() const { return server.requests_for("/f.bin"); }
};

std::string range_of(const test::Request& r) {
    const std::string* range = r.header("range");
    return range ? *range : "";
}

test::Reply with_content_range(test::Reply r, std::uint64_t start, std::uint64_t last) {
    for (auto& h : r.headers)
        if (h.name == "content-range")
            h.value = "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(file_size);
    r.body_offset = start;
    r.body_length = last + 1 - start;
    return r;
}

TEST(Worker, AnswersThatStopShortGiveTheirMissingBytesBackAndTheyAreFetchedAgain) {
    struct Case {
        const char* name;
        std::function<test::Reply(test::Reply)> first;
        std::optional<EngineErrorKind> error;  // how the first worker ends; none: it goes on itself
        std::string text;                      // the error's text, when it is fixed
    };
    const std::vector<Case> cases{
        {"a Content-Range shorter than asked",
         [](test::Reply r) { return with_content_range(std::move(r), 0, cut - 1); }, std::nullopt, ""},
        {"a shorter Content-Length on a connection kept open",
         [](test::Reply r) {
             r.body_length = cut;
             return r;
         },
         EngineErrorKind::network, "network: connection closed before the range was complete"},
        {"no Content-Length and a close",
         [](test::Reply r) {
             r.content_length = false;
             r.body_length = cut;
             return r;
         },
         EngineErrorKind::network, "network: connection closed before the range was complete"},
        {"a close before the Content-Length",
         [](test::Reply r) {
             r.close_after = cut;
             return r;
         },
         EngineErrorKind::http, ""},
        {"a stall that outlasts the data time-out",
         [](test::Reply r) {
             r.stall_after = cut;
             return r;
         },
         EngineErrorKind::timed_out, "timed out waiting for data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerBed bed;
        bed.serve(c.first);
        DownloadOptions options;
        // Short for the stall that must time out; the other answers must not, however slowly
        // a loaded machine serves them.
        options.data_timeout = c.error == EngineErrorKind::timed_out ? 200ms : 2000ms;
        bed.start(file_size, options);

        WorkerEnd end = bed.run_worker();
        if (c.error) {
            ASSERT_EQ(end.kind, WorkerEndKind::failed);
            ASSERT_TRUE(end.error);
            EXPECT_EQ(end.error->kind, *c.error) << end.error->to_string();
            if (!c.text.empty()) {
                EXPECT_EQ(end.error->to_string(), c.text);
            }
            // What arrived reached the file before the worker gave up, and the rest is pending.
            EXPECT_EQ(bed.on_disk(), ranges({{0, cut}}));
            EXPECT_EQ(bed.pending(), ranges({{cut, file_size}}));
            end = bed.run_worker();
        }
        EXPECT_EQ(end.kind, WorkerEndKind::finished) << (end.error ? end.error->to_string() : "");
        EXPECT_EQ(bed.on_disk(), ranges({{0, file_size}}));
        EXPECT_TRUE(bed.pending().empty());
        auto requests = bed.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(range_of(requests[1]), "bytes=" + std::to_string(cut) + "-" + std::to_string(file_size - 1));
        // Only an answer that ended as its head said leaves its connection for the next request.
        EXPECT_EQ(requests[1].connection == requests[0].connection, !c.error);
    }
}

// A byte a second arrives well within each data time-out, but never brings the worker a piece
// worth waking up for: the trickle must not keep the connection alive for ever.
TEST(Worker, AServerSendingOneByteASecondIsEndedByTheDataTimeOut) {
    WorkerBed bed;
    bed.serve([](test::Reply r) {
        r.rate = 1;
        return r;
    });
    DownloadOptions options;
    options.data_timeout = 2500ms;
    bed.start(file_size, options);

    const auto t0 = std::chrono::steady_clock::now();
    WorkerEnd end = bed.run_worker();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(end.kind, WorkerEndKind::failed);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->to_string(), "timed out waiting for data");
    EXPECT_LT(took, 20s);
    // The few bytes that came reached the file, and the rest is pending again.
    const RangeSet written = bed.on_disk();
    ASSERT_EQ(written.ranges.size(), 1u);
    const std::uint64_t got = written.ranges.front().end;
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, 20u);
    EXPECT_EQ(bed.pending(), ranges({{got, file_size}}));
}

TEST(Worker, AnAnswerRunningPastItsAssignmentGrowsItWhileTheNextBytesAreFree) {
    constexpr std::uint64_t chunk = 512 << 10;
    struct Case {
        const char* name;
        bool kept_probe;    // the probe's open-ended answer, else a server that sends past the asked end
        bool next_is_held;  // another worker holds [chunk, 2 * chunk)
        RangeSet written;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"the probe's answer, nothing held", true, false, ranges({{0, file_size}}), 1},
        {"more than asked, nothing held", false, false, ranges({{0, file_size}}), 1},
        {"the probe's answer, the next chunk held", true, true, ranges({{0, chunk}, {2 * chunk, file_size}}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerBed bed;
        bed.serve(c.kept_probe ? std::function<test::Reply(test::Reply)>{}
                               : [](test::Reply r) { return with_content_range(std::move(r), 0, file_size - 1); });
        bed.start(chunk);
        std::optional<FirstAssignment> first;
        if (c.kept_probe) first = bed.kept_probe();
        if (c.next_is_held) {
            auto held = bed.shared->with_scheduler([](Scheduler& s) { return s.assign(0.0); });
            ASSERT_TRUE(held);
            ASSERT_EQ(held->start, c.kept_probe ? chunk : 0);
        }

        WorkerEnd end = bed.run_worker(std::move(first));
        EXPECT_EQ(end.kind, WorkerEndKind::finished);
        EXPECT_EQ(bed.on_disk(), c.written);
        EXPECT_TRUE(bed.pending().empty());
        auto requests = bed.requests();
        ASSERT_EQ(requests.size(), c.requests);
        if (c.next_is_held) {
            // The answer went on past the assignment, so its connection was closed.
            EXPECT_NE(requests[1].connection, requests[0].connection);
            EXPECT_EQ(range_of(requests[1]),
                      "bytes=" + std::to_string(2 * chunk) + "-" + std::to_string(3 * chunk - 1));
        }
    }
}

}  // namespace
}  // namespace wendaro
