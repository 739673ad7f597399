/*
 * Decides which mirror links serve the same file as the main link and turns each accepted one into
 * a Source. admit_mirrors probes the mirrors one at a time through the given ProbeLink and runs
 * the header test in same_file_by_headers. Only when that test cannot decide does it fetch three
 * equal-length samples through the given SampleLink and compare them byte for byte. Each mirror
 * ends either as an appended Source or as one note in `notes`, in mirror order.
 */
#include "engine/sources.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>

namespace wendaro {

namespace {

std::string skipped_note(const EngineError& e, const Url& mirror) {
    return "mirror skipped (" + e.to_string() + "): " + mirror.host;
}

std::string different_note(const Url& mirror) { return "mirror skipped (different file): " + mirror.host; }

// The outcome of a sample comparison; only failed carries an error, the fetch error that stopped
// it.
enum class Samples : std::uint8_t { equal, differ, failed };

// Compares the three samples of both links, each pair fetched at the same time.
boost::asio::awaitable<std::pair<Samples, std::optional<EngineError>>> compare_samples(const ProbeInfo& m,
                                                                                       const ProbeInfo& x,
                                                                                       const SampleLink& sample) {
    using namespace boost::asio::experimental::awaitable_operators;
    // m.size is dereferenced unchecked because callers reach here only after same_file_by_headers
    // answered compare_samples, which needs both sizes known and equal.
    const std::uint64_t size = *m.size;
    const std::uint64_t k = std::min<std::uint64_t>(size, 4096);
    // An empty file has nothing to compare, so it counts as equal without any fetch.
    if (k == 0) co_return std::pair{Samples::equal, std::nullopt};
    for (std::uint64_t offset : sample_offsets(size)) {
        // Both fetches run concurrently and the loop waits for both; the first failure or mismatch
        // ends the comparison without fetching the later offsets.
        auto [a, b] = co_await (sample(m.url, offset, k) && sample(x.url, offset, k));
        if (!a) co_return std::pair{Samples::failed, std::optional(a.error())};
        if (!b) co_return std::pair{Samples::failed, std::optional(b.error())};
        if (*a != *b) co_return std::pair{Samples::differ, std::nullopt};
    }
    co_return std::pair{Samples::equal, std::nullopt};
}

}  // namespace

void add_source(std::deque<Source>& sources, const Url& link, const ProbeInfo& info) {
    sources.emplace_back(link, info.url, info.etag, info.last_modified, info.etag_confirmed, info.last_modified_strong);
}

SameFile same_file_by_headers(const ProbeInfo& m, const ProbeInfo& x) {
    if (!m.size || !x.size || *m.size != *x.size || !x.resumable) return SameFile::no;
    if (m.checksum && x.checksum) return *m.checksum == *x.checksum ? SameFile::yes : SameFile::no;
    return SameFile::compare_samples;
}

std::vector<std::uint64_t> sample_offsets(std::uint64_t size) {
    const std::uint64_t k = std::min<std::uint64_t>(size, 4096);
    // For example, size 10000 gives k = 4096 and offsets 0, 2952, 5904; a file shorter than 4096
    // bytes gives k = size and three offsets of 0, so the one whole-file sample is taken three
    // times.
    return {0, (size - k) / 2, size - k};
}

boost::asio::awaitable<void> admit_mirrors(const std::vector<Url>& mirrors, const ProbeInfo& main,
                                           std::deque<Source>& sources, std::vector<std::string>& notes,
                                           ProbeLink probe, SampleLink sample) {
    for (const Url& mirror : mirrors) {
        auto info = co_await probe(mirror);
        if (!info) {
            notes.push_back(skipped_note(info.error(), mirror));
            continue;
        }
        SameFile same = same_file_by_headers(main, *info);
        if (same == SameFile::compare_samples) {
            auto [samples, error] = co_await compare_samples(main, *info, sample);
            if (samples == Samples::failed) {
                notes.push_back(skipped_note(*error, mirror));
                continue;
            }
            same = samples == Samples::equal ? SameFile::yes : SameFile::no;
        }
        if (same == SameFile::yes) add_source(sources, mirror, *info);
        else notes.push_back(different_note(mirror));
    }
}

}  // namespace wendaro
