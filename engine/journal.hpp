// Journals and partial-file names: the resume record kept beside a partial file, its compact
// JSON form, the names of the partial file and the journal, and the choice of those names
// (and of resuming) when a download starts.
//
// Thread: the download task's thread (and the manager's for the names); every function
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
// For a download that already has a name: only the journal of that name (made safe) counts,
// with the same tests; the journals of other names are other downloads'.
std::optional<std::filesystem::path> resumable_journal_path(const std::filesystem::path& dir, std::string_view link,
                                                            std::string_view own_name);
// True when `dir` holds such a journal.
bool find_resumable_journal(const std::filesystem::path& dir, std::string_view link);

// What choosing the names needs of the job and of the main link's probe.
struct NamingInput {
    std::filesystem::path dir;
    std::optional<std::string> wanted_name;     // the name the user asked for
    std::optional<std::string> own_name;        // the name the download already has (see Job::shown_name)
    std::string main_link;                      // the job's first link as text
    std::optional<std::string> suggested_name;  // the probe's name (content-disposition, link)
    std::optional<std::uint64_t> size;          // the probe's size in bytes
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool resumable = false;  // the server serves ranges
};

struct FileNames {
    std::string name;               // the target file's name in the folder
    std::filesystem::path partial;  // folder / name + ".wendaro"
    std::filesystem::path journal;  // partial + "-journal"
    std::optional<Journal> resume;  // the journal to resume from; none for a fresh start
    // The partial file, open for reading and writing and locked (flock) by this download: the
    // one taken up again to resume, or a new, empty one. While it (or a duplicate of it) is
    // open, no other download, in this program or another, takes up this partial file.
    FileHandle file;
};

// The target name (the user's, else the probe's, else "download", made safe), and the
// journal to resume from when it matches the server's file and its partial file; else a
// name that neither exists nor has a partial file, numbered when needed. A
// journal of the same main link that does not match is deleted with its partial file first,
// so the fresh start keeps the name and nothing of the earlier run stays behind.
// A download that already has a name looks for its journal under that name alone (made
// safe): an earlier run of it may have taken a numbered name, and the files under the name
// it would choose now then belong to another download.
// The name is claimed in the file system: a resumed partial file is taken only when it is the
// user's own (is_private_file, on the opened file) and no running download holds its lock; a
// new one is created with exclusive creation, never through a link, and a name whose partial
// file appeared meanwhile counts as taken. So two downloads never share a partial file. Fails
// only when the folder refuses the new partial file.
Result<FileNames, IoError> choose_file_names(const NamingInput& input);

// The partial file and journal an earlier run of a download left, deleted, unless a running
// download holds them or they are not the user's own.
void remove_unheld_files(const std::filesystem::path& partial, const std::filesystem::path& journal);

// A download whose last run moved its finished file into place but stopped before its
// completion was recorded: the file and its size, and the journal still beside it.
struct FinishedInPlace {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::filesystem::path journal;
};
// The journal under `own_name` (made safe) is of `link`, lists every byte of a known size,
// its partial file is gone, and the file it names is the user's own and of that size.
std::optional<FinishedInPlace> finished_in_place(const std::filesystem::path& dir, std::string_view link,
                                                 std::string_view own_name);

// True when `path` exists or its partial file does; false when its last component is
// missing or not text.
bool name_is_taken(const std::filesystem::path& dir, const std::filesystem::path& path);

// Deletes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace wendaro
