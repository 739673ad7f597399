/*
 * Keeps RangeSet's list sorted and disjoint, with no two ranges touching, through every edit.
 * insert and remove find the affected run with two binary searches, which rely on that sorted
 * order, and rewrite the run in place. gaps, coverage_map and total only read the list, and total
 * saturates instead of wrapping.
 */
#include "engine/ranges.hpp"

#include "platform/base/saturate.hpp"

#include <algorithm>
#include <cmath>

namespace wendaro {

void RangeSet::insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // [first, last) are the ranges that overlap [start, end) or touch it.
    auto first = std::partition_point(ranges.begin(), ranges.end(), [&](const ByteRange& r) { return r.end < start; });
    // Ranges that start at or before end still touch or overlap. Inserting [5,10) into
    // {[0,5),[10,20)} picks both and leaves [0,20).
    auto last = std::partition_point(first, ranges.end(), [&](const ByteRange& r) { return r.start <= end; });
    if (first == last) {
        ranges.insert(first, ByteRange{start, end});
        return;
    }
    // The run collapses into its first element, stretched to the lower start and the higher end.
    first->start = std::min(start, first->start);
    first->end = std::max(end, (last - 1)->end);
    ranges.erase(first + 1, last);
}

void RangeSet::remove(std::uint64_t start, std::uint64_t end) {
    if (start >= end || ranges.empty()) return;
    // [first, last) are the ranges that overlap [start, end); touching ones stay whole.
    auto first = std::partition_point(ranges.begin(), ranges.end(), [&](const ByteRange& r) { return r.end <= start; });
    auto last = std::partition_point(first, ranges.end(), [&](const ByteRange& r) { return r.start < end; });
    if (first >= last) return;
    ByteRange pieces[2];
    int count = 0;
    // The pieces are the parts of the first and last overlapped ranges that stick out before start
    // or after end: zero, one or two of them.
    if (first->start < start) pieces[count++] = ByteRange{first->start, start};
    if (end < (last - 1)->end) pieces[count++] = ByteRange{end, (last - 1)->end};
    const auto overlapped = last - first;
    // Two pieces from a single overlapped range need one more slot: removing [3,5) from {[0,10)}
    // leaves [0,3) and [5,10).
    if (count > overlapped) {  // one range cut in two
        *first = pieces[0];
        ranges.insert(first + 1, pieces[1]);
        return;
    }
    // Otherwise count <= overlapped, so the pieces overwrite the front of the run and the rest of
    // the run is erased.
    std::copy(pieces, pieces + count, first);
    ranges.erase(first + count, last);
}

// A cursor follows the end of the covered bytes. gaps(10) of {[2,4),[8,15)} gives {[0,2),[4,8)}.
RangeSet RangeSet::gaps(std::uint64_t size) const {
    RangeSet out;
    std::uint64_t cursor = 0;
    for (const auto& r : ranges) {
        if (r.start >= size) break;
        if (r.start > cursor) out.ranges.push_back(ByteRange{cursor, r.start});
        cursor = std::max(cursor, r.end);
    }
    if (cursor < size) out.ranges.push_back(ByteRange{cursor, size});
    return out;
}

std::vector<std::uint8_t> RangeSet::coverage_map(std::uint64_t size, unsigned cells) const {
    std::vector<std::uint8_t> out(cells, 0);
    if (cells == 0 || size == 0) return out;
    // width is at least one byte. With fewer bytes than cells, the cells past the file are never
    // covered and stay 0.
    const double width = std::max(1.0, static_cast<double>(size) / static_cast<double>(cells));
    std::vector<double> covered(cells, 0.0);
    const std::uint64_t last_cell = cells - 1;
    for (const auto& r : ranges) {
        const std::uint64_t e = std::min(r.end, size);
        if (r.start >= e) continue;
        const double s = static_cast<double>(r.start);
        const double ed = static_cast<double>(e);
        // Cell indices are clamped to the last cell because the floating-point division can land
        // one past it.
        const std::uint64_t first = std::min(last_cell, saturating_u64(std::floor(s / width)));
        const std::uint64_t last = std::min(last_cell, saturating_u64(std::floor(static_cast<double>(e - 1) / width)));
        if (last < first) continue;
        for (std::uint64_t k = first; k <= last; ++k) {
            const double lo = std::max(static_cast<double>(k) * width, s);
            const double hi = std::min(static_cast<double>(k + 1) * width, ed);
            // Adds the part of the range that lies inside cell k. Each cell ends clamped to 0..1
            // of its width below.
            covered[k] += std::max(0.0, hi - lo);
        }
    }
    for (unsigned k = 0; k < cells; ++k) {
        const double fill = std::min(1.0, std::max(0.0, covered[k] / width));
        // A 100-byte file in 4 cells has width 25: [0,30) fills cell 0 to 255 and cell 1 to 5/25,
        // which rounds to 51.
        out[k] = static_cast<std::uint8_t>(std::round(fill * 255.0));
    }
    return out;
}

std::uint64_t RangeSet::total() const {
    std::uint64_t sum = 0;
    // Saturating addition keeps a sum of very large ranges at 2^64 - 1 instead of wrapping.
    for (const auto& r : ranges) sum = saturating_add(sum, r.end - r.start);
    return sum;
}

}  // namespace wendaro
