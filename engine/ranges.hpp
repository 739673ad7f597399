// Sets of byte positions of one file: the bytes still to hand out to connections, the bytes
// the disk writer has written, a journal's done ranges, the block map.
//
// A RangeSet is a plain value with no lock; whoever holds it guards it (the scheduler by using
// it only on the download's strand, the disk writer's written set under its own lock). Ranges are
// half-open [start, end) byte ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace wendaro {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    std::uint64_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

struct RangeSet {
    // Sorted by start; every range has start < end; neighbours a, b have a.end < b.start (they
    // neither overlap nor touch). Users read them in order and may shrink the first or the last
    // range in place, as long as these rules keep holding.
    std::vector<ByteRange> ranges;

    // Adds [start, end), merging every range it overlaps or touches. Nothing when start >= end.
    void insert(std::uint64_t start, std::uint64_t end);
    // Removes [start, end), cutting ranges that stick out on either side. remove(0, 2^64 - 1)
    // clears the set; remove(size, 2^64 - 1) clips it to a file of `size` bytes.
    void remove(std::uint64_t start, std::uint64_t end);
    // The positions of [0, size) the set does not cover.
    RangeSet gaps(std::uint64_t size) const;
    // How much of each of `cells` equal slices of [0, size) the set covers: 0 (nothing) to 255
    // (all). With fewer bytes than cells, cell k stands for byte k.
    std::vector<std::uint8_t> coverage_map(std::uint64_t size, unsigned cells) const;

    bool empty() const { return ranges.empty(); }
    // The number of bytes in the set.
    std::uint64_t total() const;
    bool operator==(const RangeSet&) const = default;
};

}  // namespace wendaro
