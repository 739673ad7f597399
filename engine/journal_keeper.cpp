/*
 * Runs each journal write of a download behind a flush of its partial file on the disk writer, and
 * turns the answers into the next save time or a JournalFailure. save() spawns flush_and_write
 * into the join set, and due() stays false until that set is empty again. finish() takes a save's
 * end, records how long it took and spaces the next save by it.
 */
#include "engine/journal_keeper.hpp"

#include "platform/async/diagnostics.hpp"
#include "platform/async/strand_check.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

// Upper bound on the gap between two saves, however slow the flushes are.
constexpr Duration max_journal_period = 30s;

// started is the clock reading save() took before queueing the flush, so the elapsed time that
// finish() computes covers queueing, flush and write together.
boost::asio::awaitable<JournalKeeper::Save> flush_and_write(DiskHandle disk, AfterFlush write, Instant started) {
    JournalKeeper::Save save;
    save.started = started;
    save.answer = co_await disk_flush_then(disk, std::move(write));
    co_return save;
}

}  // namespace

JournalKeeper::JournalKeeper(boost::asio::any_io_executor strand, const Clock& clock, const DiskHandle& disk,
                             std::filesystem::path path, Journal journal, JournalWrite write, Duration interval)
    : strand_(strand),
      clock_(clock),
      disk_(disk),
      path_(std::move(path)),
      journal_(std::move(journal)),
      write_(std::move(write)),
      interval_(interval),
      saves_(std::move(strand)) {}

void JournalKeeper::on_strand() const { assert_running_in(strand_); }

AfterFlush JournalKeeper::write_with_done() const {
    // The lambda owns copies of the writer, path and journal. It is mutable so that it can set
    // done on its own copy to the ranges the flush reports, while the keeper's journal_ keeps no
    // ranges.
    return [write = write_, path = path_, journal = journal_](const RangeSet& done) mutable {
        journal.done = done;
        return write(path, journal);
    };
}

boost::asio::awaitable<Result<void, EngineError>> JournalKeeper::write_first() {
    on_strand();
    // The first write ignores the flushed ranges and writes journal_ as given.
    AfterFlush first = [write = write_, path = path_, journal = journal_](const RangeSet&) {
        return write(path, journal);
    };
    FlushedThen answer = co_await disk_flush_then(disk_, std::move(first));
    if (!answer.flushed) co_return EngineError::disk(std::move(answer.flushed).error());
    // No descriptor for the temporary file just now: as with a later save, the download goes
    // on and the first save of the main loop, an interval later, writes the journal.
    if (!answer.then && !answer.then.error().out_of_descriptors())
        co_return EngineError::disk(std::move(answer.then).error());
    co_return Result<void, EngineError>{};
}

void JournalKeeper::save() {
    on_strand();
    saves_.spawn(flush_and_write(disk_, write_with_done(), clock_.now()));
}

std::optional<JournalFailure> JournalKeeper::finish(const Joined<Save>& save) {
    on_strand();
    // A join without a value counts as a failed write, which stops the download at once.
    if (!save.value) return JournalFailure{EngineError::disk(IoError::own("journal save ended early")), true};
    const FlushedThen& answer = save.value->answer;
    // A flush failure is marked as not a write failure, so the download is not stopped without its
    // last flush and journal.
    if (!answer.flushed) return JournalFailure{EngineError::disk(answer.flushed.error()), false};
    const Instant now = clock_.now();
    if (!answer.then && answer.then.error().out_of_descriptors()) {
        // No descriptor for the temporary file just now: this save is skipped and the next one
        // falls due an interval later; the journal on disk stays as the last save left it.
        next_ = now + interval_;
        return std::nullopt;
    }
    if (!answer.then) return JournalFailure{EngineError::disk(answer.then.error()), true};
    const Duration elapsed = now > save.value->started ? now - save.value->started : Duration::zero();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    flush_ms_ = static_cast<std::uint32_t>(std::min<long long>(ms, 0xFFFFFFFFLL));
    // The next save waits five times the last save's duration, at least the interval and at most
    // 30 seconds. With a 5 s interval, a 2 s save gives 10 s and an 8 s save gives 30 s.
    next_ = now + std::min<Duration>(std::max<Duration>(interval_, elapsed * 5), max_journal_period);
    return std::nullopt;
}

boost::asio::awaitable<std::optional<JournalFailure>> JournalKeeper::settle() {
    if (!saving()) co_return std::nullopt;
    auto joined = co_await saves_.join_next();
    if (!joined) co_return std::nullopt;
    co_return finish(*joined);
}

boost::asio::awaitable<FlushedThen> JournalKeeper::flush_then_write() {
    on_strand();
    co_return co_await disk_flush_then(disk_, write_with_done());
}

boost::asio::awaitable<void> JournalKeeper::write_last() {
    on_strand();
    FlushedThen answer = co_await flush_then_write();
    // Only a write that failed after a successful flush is reported; a failed flush is dropped
    // here.
    if (answer.flushed && !answer.then)
        report("download", "journal not written: " + path_.string() + ": " + answer.then.error().text);
}

}  // namespace wendaro
