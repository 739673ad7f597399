// Which bytes each connection of one download fetches. The scheduler holds the bytes nobody
// has been given yet (pending) and one slot per running assignment; connections ask for work
// (assign), grow it while the bytes right after it are still free (extend) and give back what
// they did not fetch (release). With nothing pending, assign splits the remainder of the
// running connection that would take longest to finish (stealing), so the last bytes of a file
// are not left to one slow connection.
//
// Threads: every member function is called on the download's strand and never waits. The
// cursor and end cells of a slot are shared with its connection worker, which advances the
// cursor and reads the end between scheduler calls; a stale cursor only makes the
// remaining work look larger. A worker treats a cursor at or past its end as the end of its
// assignment (a split may lower the end below bytes it has already fetched).
// Ranges are half-open [start, end) byte ranges; rates are bytes/s.
#pragma once

#include "engine/ranges.hpp"
#include "platform/async/clock.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace wendaro {

using SlotCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ConnSlot {
    double rate = 0.0;  // the connection's rate when it asked for this assignment; 0 unknown
    SlotCell cursor;    // the next byte the connection fetches
    SlotCell end;       // end of the assignment
    // Just after the last byte the connection has taken from its answer, at or past the cursor
    // (which moves only when bytes go to the disk writer); none counts as the cursor.
    SlotCell received;
    std::uint8_t age = 0;  // ticks since the assignment was made, up to 255
    // Ticks in a row, up to 255, at whose ageing the position had not moved from `seen`.
    std::uint8_t still = 0;
    std::uint64_t seen = 0;
    bool active = false;  // the slot's rate counts

    // How far the connection has got: the received cell, or the cursor when that is further.
    std::uint64_t position() const;
    // end - position, or 0 once the connection has reached the end.
    std::uint64_t remaining() const;
    // Seconds to finish at the slot's rate (at least 1 byte/s).
    double time_to_finish() const { return static_cast<double>(remaining()) / (rate > 1.0 ? rate : 1.0); }
};

struct Assignment {
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    SlotCell cursor;  // holds start; the worker advances it as bytes go to the disk writer
    SlotCell end;
    SlotCell received;  // holds start; the worker advances it as bytes arrive
};

// Ticks after which a slot that never showed a rate counts with rate 0: about two seconds'
// worth, within [2, 200].
unsigned ageing_threshold(Duration tick);

struct Scheduler {
    RangeSet pending;                          // bytes not assigned to any connection
    std::uint64_t min_chunk = 1ull << 20;      // smallest chunk; a smaller remainder goes with it
    std::uint64_t max_chunk = 1ull << 30;      // largest chunk
    std::uint64_t default_chunk = 4ull << 20;  // chunk while a connection's rate is unknown
    double chunk_secs = 8.0;                   // seconds of data per chunk at the connection's rate
    std::uint64_t min_split = 128ull << 10;    // smallest piece either side keeps in a split
    double steal_unit = 0.4;                   // seconds; time unit of the stealing test
    bool fair_share = true;                    // chunks grow to the connection's share; cut from the end of pending
    std::map<std::uint64_t, ConnSlot> slots;   // by connection id, ascending
    std::uint64_t next_id = 1;
    std::uint64_t steals = 0;  // splits made
    double latency = 0.0;      // seconds; the download's best time to first byte, at most 5
    bool even_split = false;   // a newcomer of unknown rate takes half of a split, not a third
    // A newcomer that knows its lead may split the last bytes of a running connection, down to
    // 8 KiB a side; off where each request counts (a server that limits them, one connection).
    bool tail_splits = true;
    // A slot whose position has not moved for the ageing threshold (about two seconds) counts
    // as stalled: a newcomer may take all it has not handed to the disk writer yet, since nothing
    // is on its way to it. Written by the download task every tick: off while a speed limit
    // binds, where connections wait their turn for seconds.
    bool steal_stalled = true;
    // Connections just started that have not asked for work yet. While there are some, one of
    // unknown rate takes at most an even share of the pending bytes among them, so that the
    // first connections of one network do not take every byte before the others ask.
    std::uint64_t newcomers = 0;

    // Chunk length for a connection of `rate`; `counted`: its own slot is among the slots.
    std::uint64_t chunk_size(double rate, bool counted) const;
    // Smallest even share of a newcomer: a quarter of min_chunk, at least min_split and at most
    // min_chunk, so that a small file still gives every connection started with it a piece.
    std::uint64_t newcomer_floor() const;
    // How many connections started together could each take a piece of the pending bytes: the
    // pending bytes in pieces of the newcomer floor, rounded up, at most 1024.
    std::uint64_t pending_pieces() const;
    // New work for a connection: from pending, else split from the slowest running slot.
    // `lead`: seconds before the connection's first byte would arrive (a request's round trip,
    // and a connect's when it has no open connection); a split then leaves the newcomer only
    // what it can fetch before the donor would have, and none when that is too little.
    std::optional<Assignment> assign(double rate, double lead = 0.0);
    // Grows the slot's assignment when the pending bytes start exactly at its end.
    bool extend(std::uint64_t id);
    // Removes the slot and returns its unfetched bytes to pending; unknown ids are ignored.
    void release(std::uint64_t id);
    // The slot's connection stops at `at` (or at its position, when that is further): the
    // bytes from there to its end go back to pending. Unknown ids are ignored.
    void give_back(std::uint64_t id, std::uint64_t at);
    // Running slots a newcomer of unknown rate could split.
    std::uint64_t stealable_count() const;
    // Bytes are pending, or some running slot could be split.
    bool has_work() const { return !pending.empty() || stealable_count() > 0; }
    // Some slot is stalled with bytes it has not handed on.
    bool any_stalled() const;
    // Nothing is pending and every slot has handed all its bytes to the disk writer (a stalled
    // one whose bytes were taken over may still wait for its connection).
    bool all_handed() const;
    // Once per tick: slots age, and one that has not shown a rate after the threshold becomes
    // active with rate 0; each notes whether its position moved since the last call.
    void age_slots(Duration tick);

private:
    // Ticks of no progress after which a slot counts as stalled; 0 before the first ageing.
    unsigned stall_age_ = 0;
    bool stalled(const ConnSlot& slot) const;
    // Whether a newcomer with this lead takes the last bytes of a connection (see tail_splits).
    bool splits_tail(double lead) const { return tail_splits && lead > 0.0; }
    // Seconds the running connections need for every byte they have left at the summed rate of
    // those with bytes left.
    double all_done_secs() const;
    // The time threshold of the stealing test for a newcomer of `rate`.
    double steal_threshold(double rate, double lead) const;
    // The smallest piece either side of a split keeps, for a slot `t` seconds from its end
    // fetching at `rate`, under the stealing test's `threshold` (seconds).
    std::uint64_t split_piece(double t, double rate, double threshold, double lead) const;
    bool qualifies(const ConnSlot& slot, double threshold, double lead) const;
    std::optional<ByteRange> steal(double rate, double lead);
    Assignment add_slot(double rate, std::uint64_t start, std::uint64_t end);
};

}  // namespace wendaro
