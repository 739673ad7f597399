// The links a download fetches from: the main link and the mirrors shown to serve the same
// file. A mirror is admitted only when its size and range support match the main link's and
// either both announce the same SHA-256 or three samples of its bytes (start, middle, end)
// equal the main link's. What a refused link leads to (a refresh, dropping it) is the failure
// policy's, in retry.hpp.
//
// Threads: the admission runs on the download task alone and awaits the network calls it is
// given (which hold the route binding).
#pragma once

#include "engine/errors.hpp"
#include "engine/probe.hpp"
#include "engine/shared.hpp"
#include "platform/base/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

// Appends the Source of `link` as its probe `info` found it.
void add_source(std::deque<Source>& sources, const Url& link, const ProbeInfo& info);

// Probes a link over the binding the caller chose.
using ProbeLink = std::function<boost::asio::awaitable<Result<ProbeInfo, EngineError>>(const Url& link)>;
// Fetches exactly `len` bytes of `link` from `start` over the same binding.
using SampleLink = std::function<boost::asio::awaitable<Result<std::string, EngineError>>(
    const Url& link, std::uint64_t start, std::uint64_t len)>;

enum class SameFile : std::uint8_t { yes, no, compare_samples };

// The header test of a mirror `x` against the main link `m`: equal known sizes and `x`
// resumable, then equal announced SHA-256s when both announce one, else the samples decide.
SameFile same_file_by_headers(const ProbeInfo& m, const ProbeInfo& x);

// The offsets of the three samples of a file of `size` bytes, each min(size, 4096) long.
std::vector<std::uint64_t> sample_offsets(std::uint64_t size);

// Probes each mirror in turn and appends a Source for every one that serves the same file;
// each one skipped gets its note ("mirror skipped (different file): HOST" or
// "mirror skipped (MESSAGE): HOST").
boost::asio::awaitable<void> admit_mirrors(const std::vector<Url>& mirrors, const ProbeInfo& main,
                                           std::deque<Source>& sources, std::vector<std::string>& notes,
                                           ProbeLink probe, SampleLink sample);

}  // namespace wendaro
