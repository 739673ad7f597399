// File names: the name a "content-disposition" value or a link carries, a safe file name
// made of any text, and a name that is not taken in a folder.
//
// Thread: any; the text functions are pure, the folder functions read the file system
// (and move_to_free_name moves a file) on the calling thread.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"
#include "platform/base/url.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

// The file name a "content-disposition" header value carries: a valid UTF-8 "filename*"
// wins at once (even an empty one), else the last non-empty "filename"; else nothing.
std::optional<std::string> filename_from_content_disposition(std::string_view value);

// The last non-empty segment of the link's path, percent-decoded (bytes that are not UTF-8
// become U+FFFD); nothing for a path without one.
std::optional<std::string> name_from_url(const Url& url);

// A non-empty name that is safe as a file name on every desktop system: separators, reserved
// characters, controls and the direction controls that reorder how a name reads become "_",
// invisible format characters go; no dots or blanks at the ends, no device name, no ending of
// the engine's own files (".wendaro", ".wendaro-journal", ".wendaro-journal.tmp"), at most 200
// bytes of UTF-8.
std::string sanitize_file_name(std::string_view name);

// The n-th numbered variant of a name: "report.pdf" gives "report (n).pdf", "README" gives
// "README (n)", ".profile" gives ".profile (n)".
std::string numbered_name(std::string_view name, std::uint64_t n);

// `name` when `taken` says it is free, else the first free numbered variant for n = 1 ..
// 9999, else (without asking) the variant numbered with the running process's number.
std::string first_free_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

// `name` or a numbered variant of it that does not exist in `dir`.
std::string free_file_name(const std::filesystem::path& dir, std::string_view name);

// Moves a finished file into `dir` under `name`, or under the next free numbered variant
// when a file of that name exists, even one that appeared after the name was chosen: no
// existing file is ever replaced. Returns the path the file now has.
Result<std::filesystem::path, IoError> move_to_free_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& dir, std::string_view name);

}  // namespace wendaro
