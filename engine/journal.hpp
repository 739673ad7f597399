// Journals: the resume record kept beside a partial file, its compact JSON form, the paths of
// the partial file and the journal of a name, and the journals a download could resume from.
// Which names a download takes (and whether it resumes) is chosen in name.hpp.
//
// Thread: the download task's thread (and the manager's for the paths); every function
// blocks for a few file-system calls and keeps no state.
#pragma once

#include "engine/ranges.hpp"
#include "platform/os/files.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

inline constexpr std::string_view partial_suffix = ".wendaro";
inline constexpr std::string_view journal_suffix = "-journal";
inline constexpr std::string_view journal_tmp_suffix = ".tmp";

struct Journal {
    std::uint32_t version = 1;
    std::vector<std::string> urls;             // every link of the download as text, main link first
    std::optional<std::uint64_t> size;         // bytes; none when the server did not tell
    std::optional<std::string> etag;           // as the probe kept it, quotes included
    std::optional<std::string> last_modified;  // as the server sent it
    std::string file_name;                     // the target file's name, without the partial suffix
    RangeSet done;                             // [start, end) byte ranges flushed into the partial file
    bool operator==(const Journal&) const = default;
};

// The compact JSON text: {"version":..,"urls":[..],"size":..,"etag":..,"last_modified":..,
// "file_name":..,"done":[[start,end],..]}, absent values as null.
std::string journal_to_json(const Journal& journal);

// Reads the text back: keys in any order, unknown keys skipped; "version", "urls",
// "file_name" and "done" required; a repeated key, a value of the wrong type, a range with
// its start after its end or its end past a known size makes the journal unusable (nothing).
// The ranges are normalised (sorted, merged).
std::optional<Journal> journal_from_json(std::string_view text);

// Writes the journal through `path` followed by ".tmp", flushed, then moved over `path`. The
// journal holds the links, which may carry a password or a token: it is 0600 whatever the umask.
Result<void, IoError> write_journal(const std::filesystem::path& path, const Journal& journal);
// Nothing when the file is missing or unusable, and when it is not the user's own (see
// is_private_file): a journal another account could have written is never believed.
std::optional<Journal> read_journal(const std::filesystem::path& path);

// The partial file of a target file: the target's path followed by ".wendaro".
std::filesystem::path partial_path(const std::filesystem::path& dir, std::string_view name);
// The journal of a partial file: the partial file's path followed by "-journal".
std::filesystem::path journal_path(const std::filesystem::path& partial);

// The first usable journal ("*.wendaro-journal") in `dir` whose main link is `link` exactly and
// whose done ranges are not empty; none when there is no such journal.
std::optional<std::filesystem::path> resumable_journal_path(const std::filesystem::path& dir, std::string_view link);
// True when `dir` holds such a journal.
bool find_resumable_journal(const std::filesystem::path& dir, std::string_view link);

// The journal's main link (its first) is `link` exactly.
bool journal_names_link(const Journal& journal, std::string_view link);
// A journal a download of `link` could resume from: of that link, with done ranges.
bool journal_resumes_link(const std::optional<Journal>& journal, std::string_view link);

// The partial file and journal an earlier run of a download left, deleted, unless a running
// download holds them or they are not the user's own.
void remove_unheld_files(const std::filesystem::path& partial, const std::filesystem::path& journal);

// Deletes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace wendaro
