#include "engine/sched.hpp"

#include "platform/base/saturate.hpp"

#include <algorithm>
#include <cmath>

namespace wendaro {

namespace {

// Seconds of a connection's data that may already be on their way to it beyond the bytes it
// has taken (its socket's wake-up mark and a round trip in flight): a split below them would
// fetch them twice.
constexpr double in_flight_secs = 0.25;

// Splits for a newcomer that knows its lead: the donor must have this long left beyond the
// newcomer's lead, and each side keeps at least this many bytes.
constexpr double tail_secs = 0.1;
constexpr std::uint64_t tail_piece = 8192;

}  // namespace

std::uint64_t ConnSlot::position() const {
    const std::uint64_t c = cursor->load(std::memory_order_relaxed);
    return received ? std::max(c, received->load(std::memory_order_relaxed)) : c;
}

std::uint64_t ConnSlot::remaining() const {
    const std::uint64_t c = position();
    const std::uint64_t e = end->load(std::memory_order_relaxed);
    return c < e ? e - c : 0;
}

unsigned ageing_threshold(Duration tick) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tick).count();
    const std::uint64_t tick_ms = ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(2000 / tick_ms, 2, 200));
}

std::uint64_t Scheduler::newcomer_floor() const { return std::min(min_chunk, std::max(min_split, min_chunk / 4)); }

std::uint64_t Scheduler::pending_pieces() const {
    const std::uint64_t total = pending.total();
    const std::uint64_t piece = std::max<std::uint64_t>(1, newcomer_floor());
    return std::min<std::uint64_t>(1024, total / piece + (total % piece ? 1 : 0));
}

std::uint64_t Scheduler::chunk_size(double rate, bool counted) const {
    std::uint64_t base = rate <= 0.0 ? default_chunk : saturating_u64(chunk_secs * rate);
    if (rate <= 0.0 && newcomers > 0)
        return std::max(newcomer_floor(), std::min({max_chunk, base, pending.total() / newcomers}));
    if (rate > 0.0 && fair_share) {
        double active_sum = 0.0;
        for (const auto& [id, slot] : slots)
            if (slot.active) active_sum += slot.rate;
        const double remaining = static_cast<double>(pending.total());
        const double denominator = counted ? std::max(active_sum, rate) : active_sum + rate;
        const std::uint64_t share = saturating_u64(remaining * rate / denominator);
        const std::uint64_t cap = saturating_u64(rate * 30.0);
        base = std::max(base, std::min(cap, share));
    }
    return std::max(min_chunk, std::min(max_chunk, base));
}

std::optional<Assignment> Scheduler::assign(double rate, double lead) {
    const std::uint64_t chunk = std::max<std::uint64_t>(1, chunk_size(rate, false));
    const bool sharing = rate <= 0.0 && newcomers > 0;
    if (sharing) --newcomers;
    // A smaller remainder goes with the chunk; among newcomers, one below their even share.
    const std::uint64_t least = sharing ? newcomer_floor() : min_chunk;
    if (!pending.empty() && fair_share) {
        ByteRange& r = pending.ranges.back();
        const std::uint64_t s = r.start, e = r.end;
        std::uint64_t cut = std::max(s, saturating_sub(e, chunk));
        if (cut - s < least) cut = s;
        if (cut == s) pending.ranges.pop_back();
        else r.end = cut;
        return add_slot(rate, cut, e);
    }
    if (!pending.empty()) {
        ByteRange& r = pending.ranges.front();
        const std::uint64_t s = r.start, e = r.end;
        std::uint64_t cut = std::min(e, saturating_add(s, chunk));
        if (e - cut < least) cut = e;
        if (cut == e) pending.ranges.erase(pending.ranges.begin());
        else r.start = cut;
        return add_slot(rate, s, cut);
    }
    auto stolen = steal(rate, lead);
    if (!stolen) return std::nullopt;
    return add_slot(rate, stolen->start, stolen->end);
}

double Scheduler::steal_threshold(double rate, double lead) const {
    // A newcomer that knows its round trip can take the last bytes of any connection that
    // still runs for a while after that round trip; the split then leaves it only what pays.
    if (splits_tail(lead)) return lead + tail_secs;
    // fmax ignores a value that is not a number.
    const double unit = rate > 0.0 ? steal_unit : 5.0 * steal_unit;
    return std::fmax(unit, 6.0 * latency);
}

std::uint64_t Scheduler::split_piece(double t, double rate, double threshold, double lead) const {
    // With a known lead the newcomer's share is what it fetches before the donor would have,
    // even when that includes bytes already on their way to the donor: fetching those twice
    // costs less than the donor's last seconds alone.
    if (splits_tail(lead)) return std::min<std::uint64_t>(min_split, tail_piece);
    std::uint64_t piece = t >= 5.0 ? std::min<std::uint64_t>(min_split, 8192) : min_split;
    // A slow connection is worth splitting near its end even when fewer than 2 x min_split
    // bytes are left: otherwise those bytes would keep every faster connection waiting for
    // seconds at the end of the file. Each side then keeps at least the bytes the donor fetches
    // in `in_flight_secs` (and 8 KiB): bytes the server has already sent it arrive anyway, and a
    // split below them would fetch them twice.
    const double secs = std::max(threshold / 2.0, in_flight_secs);
    piece = std::min(piece, std::max<std::uint64_t>(8192, saturating_u64(rate * secs)));
    return std::max<std::uint64_t>(1, piece);
}

bool Scheduler::stalled(const ConnSlot& slot) const {
    return steal_stalled && stall_age_ > 0 && slot.still >= stall_age_ &&
           slot.cursor->load(std::memory_order_relaxed) < slot.end->load(std::memory_order_relaxed);
}

bool Scheduler::any_stalled() const {
    return std::any_of(slots.begin(), slots.end(), [&](const auto& e) { return stalled(e.second); });
}

bool Scheduler::all_handed() const {
    return pending.empty() && std::all_of(slots.begin(), slots.end(), [](const auto& e) {
               return e.second.cursor->load(std::memory_order_relaxed) >= e.second.end->load(std::memory_order_relaxed);
           });
}

bool Scheduler::qualifies(const ConnSlot& slot, double threshold, double lead) const {
    if (stalled(slot)) return true;
    if (!slot.active) return false;
    const double t = slot.time_to_finish();
    if (!(t >= threshold)) return false;
    return slot.remaining() >= saturating_mul(2, split_piece(t, slot.rate, threshold, lead));
}

double Scheduler::all_done_secs() const {
    double bytes = 0.0, rate = 0.0;
    for (const auto& [id, slot] : slots) {
        const std::uint64_t left = slot.remaining();
        bytes += static_cast<double>(left);
        if (slot.active && left > 0) rate += slot.rate;
    }
    return rate > 0.0 ? bytes / rate : 0.0;
}

std::optional<ByteRange> Scheduler::steal(double rate, double lead) {
    const double threshold = steal_threshold(rate, lead);
    ConnSlot* donor = nullptr;
    double best = 0.0;
    for (auto& [id, slot] : slots) {
        if (!qualifies(slot, threshold, lead)) continue;
        // A stalled slot counts as fetching a byte a second, like one without a rate.
        const double t = stalled(slot) ? static_cast<double>(slot.end->load(std::memory_order_relaxed) -
                                                             slot.cursor->load(std::memory_order_relaxed))
                                       : slot.time_to_finish();
        if (donor == nullptr || t >= best) {  // ascending ids: the highest id wins a tie
            donor = &slot;
            best = t;
        }
    }
    if (donor == nullptr) return std::nullopt;
    if (stalled(*donor)) {
        // Nothing arrives for it: the newcomer takes every byte not handed to the disk writer,
        // those it may hold unwritten included, which are cut off at its new end.
        const std::uint64_t from = donor->cursor->load(std::memory_order_relaxed);
        const std::uint64_t old_end = donor->end->load(std::memory_order_relaxed);
        donor->end->store(from, std::memory_order_relaxed);
        ++steals;
        return ByteRange{from, old_end};
    }

    double keep_share;
    if (donor->rate <= 0.0) keep_share = 0.0;
    else if (rate > 0.0) keep_share = donor->rate / (rate + donor->rate);
    else keep_share = even_split ? 0.5 : 2.0 / 3.0;

    // The worker moves its cells without the lock: read them again and keep each side at least
    // one piece, or give up the steal.
    const std::uint64_t from = donor->position();
    const std::uint64_t old_end = donor->end->load(std::memory_order_relaxed);
    if (from >= old_end) return std::nullopt;
    const std::uint64_t remaining = old_end - from;
    const double t = static_cast<double>(remaining) / std::max(donor->rate, 1.0);
    const std::uint64_t piece = split_piece(t, donor->rate, threshold, lead);
    if (remaining < saturating_mul(2, piece)) return std::nullopt;
    // Both sides finish together when the donor also keeps what it fetches while the
    // newcomer's first byte is on its way: keep = g R + lead x donor rate x (1 - g).
    double wanted = keep_share * static_cast<double>(remaining);
    if (donor->rate > 0.0 && lead > 0.0) {
        wanted += lead * donor->rate * (1.0 - keep_share);
        if (wanted > static_cast<double>(remaining - piece)) return std::nullopt;
    }
    std::uint64_t keep = std::clamp(saturating_u64(wanted), piece, remaining - piece);
    // A newcomer that knows its lead takes at most what it fetches before all the running
    // connections together would have fetched every byte left: the donor's tail is split again
    // by faster ones, and a slow network's last piece would otherwise end the download alone.
    if (splits_tail(lead) && rate > 0.0) {
        const double useful = (all_done_secs() - lead) * rate;
        if (!(useful >= static_cast<double>(piece))) return std::nullopt;
        if (static_cast<double>(remaining - keep) > useful) keep = remaining - saturating_u64(useful);
    }
    const std::uint64_t split = from + keep;
    donor->end->store(split, std::memory_order_relaxed);
    ++steals;
    return ByteRange{split, old_end};
}

Assignment Scheduler::add_slot(double rate, std::uint64_t start, std::uint64_t end) {
    // One allocation holds the three cells; their handles share it.
    struct Cells {
        std::atomic<std::uint64_t> cursor;
        std::atomic<std::uint64_t> end;
        std::atomic<std::uint64_t> received;
    };
    auto cells = std::make_shared<Cells>();
    cells->cursor.store(start, std::memory_order_relaxed);
    cells->end.store(end, std::memory_order_relaxed);
    cells->received.store(start, std::memory_order_relaxed);
    SlotCell cursor(cells, &cells->cursor);
    SlotCell end_cell(cells, &cells->end);
    SlotCell received(cells, &cells->received);
    const std::uint64_t id = next_id++;
    ConnSlot slot;
    slot.rate = rate;
    slot.cursor = cursor;
    slot.end = end_cell;
    slot.received = received;
    slot.seen = start;
    slot.active = rate > 0.0;
    slots.emplace(id, std::move(slot));
    return Assignment{id, start, std::move(cursor), std::move(end_cell), std::move(received)};
}

bool Scheduler::extend(std::uint64_t id) {
    auto it = slots.find(id);
    if (it == slots.end()) return false;
    ConnSlot& slot = it->second;
    const std::uint64_t chunk = std::max<std::uint64_t>(1, chunk_size(slot.rate, true));
    const std::uint64_t e = slot.end->load(std::memory_order_relaxed);
    auto r = std::partition_point(pending.ranges.begin(), pending.ranges.end(),
                                  [&](const ByteRange& p) { return p.start < e; });
    if (r == pending.ranges.end() || r->start != e) return false;
    const std::uint64_t x = r->end;
    std::uint64_t new_end = std::min(x, saturating_add(e, chunk));
    if (x - new_end < min_chunk) new_end = x;
    if (new_end == x) pending.ranges.erase(r);
    else r->start = new_end;
    slot.end->store(new_end, std::memory_order_relaxed);
    return true;
}

void Scheduler::release(std::uint64_t id) {
    auto it = slots.find(id);
    if (it == slots.end()) return;
    const std::uint64_t c = it->second.cursor->load(std::memory_order_relaxed);
    const std::uint64_t e = it->second.end->load(std::memory_order_relaxed);
    slots.erase(it);
    pending.insert(c, e);
}

void Scheduler::give_back(std::uint64_t id, std::uint64_t at) {
    auto it = slots.find(id);
    if (it == slots.end()) return;
    const std::uint64_t from = std::max(at, it->second.position());
    const std::uint64_t e = it->second.end->load(std::memory_order_relaxed);
    if (from >= e) return;
    it->second.end->store(from, std::memory_order_relaxed);
    pending.insert(from, e);
}

std::uint64_t Scheduler::stealable_count() const {
    const double threshold = steal_threshold(0.0, 0.0);
    std::uint64_t n = 0;
    for (const auto& [id, slot] : slots) n += qualifies(slot, threshold, 0.0) ? 1 : 0;
    return n;
}

void Scheduler::age_slots(Duration tick) {
    const unsigned threshold = ageing_threshold(tick);
    stall_age_ = threshold;
    for (auto& [id, slot] : slots) {
        if (slot.age < 255) ++slot.age;
        const std::uint64_t at = slot.position();
        if (at != slot.seen) {
            slot.seen = at;
            slot.still = 0;
        } else if (slot.still < 255) {
            ++slot.still;
        }
        if (slot.age >= threshold && !slot.active) {
            slot.active = true;
            slot.rate = 0.0;
        }
    }
}

}  // namespace wendaro
