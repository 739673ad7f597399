// One connection of a running download. In a loop it takes an assignment of bytes from the
// scheduler, asks the server for exactly those bytes over a connection bound to its route,
// checks that the answer really is that part of the same file, and streams the body through
// the global and the route's limiters into pooled buffers that it hands to the disk writer.
// It grows an assignment in place while the answer runs past its end and the next bytes are
// still free, reuses a connection only when it read the whole body, and ends by itself when
// its route has more connections than its target, its source is dropped, or no work is left.
// It never retries: every error ends it, and the download task decides.
//
// Threads: a coroutine on the download's strand, one task of the task's join set; it may be
// aborted at any wait (terminal cancellation). Its clean-up runs in destructors, without
// waiting: counting out of its route and source, and releasing the assignment it holds, so
// its unfetched bytes go back to the scheduler.
#pragma once

#include "engine/http.hpp"
#include "engine/sched.hpp"
#include "engine/shared.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace wendaro {

// Counts a worker in on its route and source when made, and out when it goes (moved-from
// tickets count nothing); releases the assignment it is told it holds. Made by the planner
// at spawn time and moved into the worker's frame, so the count is right even for a worker
// that is aborted before it ever runs.
class WorkerTicket {
public:
    WorkerTicket(std::shared_ptr<DownloadShared> shared, std::shared_ptr<RouteUse> route, std::size_t source);
    WorkerTicket(WorkerTicket&& other) noexcept;
    WorkerTicket& operator=(WorkerTicket&&) = delete;
    WorkerTicket(const WorkerTicket&) = delete;
    ~WorkerTicket();

    DownloadShared& shared() const { return *shared_; }
    RouteUse& route() const { return *route_; }
    Source& source() const { return shared_->sources[source_]; }
    std::size_t source_index() const { return source_; }

    // The assignment released when the ticket goes, unless given back first.
    void hold(std::uint64_t assignment_id) { held_ = assignment_id; }
    // Releases the held assignment now.
    void release_held();

private:
    std::shared_ptr<DownloadShared> shared_;
    std::shared_ptr<RouteUse> route_;
    std::size_t source_ = 0;
    std::optional<std::uint64_t> held_;
};

// The probe's open response with its connection, continued by the first worker.
struct FirstAssignment {
    Assignment assignment;
    ConnectionSlot connection;
    HttpResponse response;
};

// The validator a range request of `source` sends as If-Range, as HTTP allows it: the strong
// entity tag (unless answers showed that it differs between them), else a strong date; none
// when neither is known. Without one, every 206 is checked against the validators and the size.
std::optional<std::string> if_range_validator(const Source& source);

boost::asio::awaitable<WorkerEnd> connection_worker(WorkerTicket ticket, std::optional<FirstAssignment> first);

// The end of a range request's answer before its Content-Range is known: 2^62 - 1.
inline constexpr std::uint64_t open_answer_end = (std::uint64_t{1} << 62) - 1;

}  // namespace wendaro
