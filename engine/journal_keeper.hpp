// The journal of a running download: the first one, the saves of the main loop and the last
// one at a pause or failure. Every write goes to the disk writer's thread behind a flush of the
// partial file, so a slow disk never holds up the download's strand, the journal lists only
// flushed bytes, and the writer's queue order keeps a later journal from landing before an
// earlier one. A save of the main loop runs while the loop goes on; at most one runs at a time,
// and its end is one of the loop's events.
//
// Threads: every member is called on the download's strand; the write itself runs on the disk
// writer's thread, with copies of the path and the journal, so it never touches the keeper.
// Ownership: the keeper owns the save under way; destroying it abandons that save's answer
// (the writer still finishes the write).
#pragma once

#include "engine/disk.hpp"
#include "engine/errors.hpp"
#include "engine/journal.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/join_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace wendaro {

using JournalWrite = std::function<Result<void, IoError>(const std::filesystem::path&, const Journal&)>;

// A save that did not make it: the error that stops the download, and whether it was the
// journal write that failed (the download stops at once, without a last flush or journal)
// rather than the flush.
struct JournalFailure {
    EngineError error;
    bool write_failed = false;
};

class JournalKeeper {
public:
    // One save of the main loop as it ended.
    struct Save {
        Instant started{};
        FlushedThen answer;
    };

    // `journal` is the download's journal without done ranges; `write` writes one.
    JournalKeeper(boost::asio::any_io_executor strand, const Clock& clock, const DiskHandle& disk,
                  std::filesystem::path path, Journal journal, JournalWrite write, Duration interval);

    // The first journal of a fresh download, with no ranges done; awaited. A lack of
    // descriptors is no failure: the first save of the main loop writes the journal instead.
    boost::asio::awaitable<Result<void, EngineError>> write_first();

    // The first save of the main loop falls due one interval after `now`.
    void start(Instant now) { next_ = now + interval_; }
    // True when no save runs and the next one is due.
    bool due(Instant now) const { return !saving() && now >= next_; }
    bool saving() const { return !saves_.empty(); }
    // Starts a save of the main loop.
    void save();
    // Waits until the save under way has ended: true; false when none runs or the wait was
    // cancelled. Takes nothing, so a loop may race it against other events and take the end
    // with take_saved() after the round.
    boost::asio::awaitable<bool> save_ended() { return saves_.ready(); }
    // The end of the save under way once it has ended; none before.
    std::optional<Joined<Save>> take_saved() { return saves_.try_join(); }
    // Takes a save's end: the next save's time and the flush time when it went well.
    std::optional<JournalFailure> finish(const Joined<Save>& save);
    // Waits for the save under way, if any, and takes its end.
    boost::asio::awaitable<std::optional<JournalFailure>> settle();

    // At a pause or failure: a flush, and the journal of the flushed ranges when it went well;
    // a journal that cannot be written is reported, not returned.
    boost::asio::awaitable<void> write_last();
    // A flush, and the journal of the flushed ranges when it went well; both answers.
    boost::asio::awaitable<FlushedThen> flush_then_write();

    // The last save's flush and write time in whole milliseconds.
    std::uint32_t flush_ms() const { return flush_ms_; }

private:
    AfterFlush write_with_done() const;
    void on_strand() const;

    const boost::asio::any_io_executor strand_;
    const Clock& clock_;
    const DiskHandle& disk_;
    const std::filesystem::path path_;
    const Journal journal_;
    const JournalWrite write_;
    const Duration interval_;
    Instant next_{};
    std::uint32_t flush_ms_ = 0;
    JoinSet<Save> saves_;
};

}  // namespace wendaro
