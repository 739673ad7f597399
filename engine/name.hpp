// File names: the name a "content-disposition" value or a link carries, a safe file name
// made of any text, a name that is not taken in a folder, and the choice of a download's names
// (and of resuming from its journal) when it starts.
//
// Thread: any; the text functions are pure, the folder functions read the file system
// (and move_to_free_name moves a file, choose_file_names claims one) on the calling thread.
#pragma once

#include "engine/journal.hpp"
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

// A download's names.

// The resumable journal (as resumable_journal_path in journal.hpp finds it) of a download that
// already has a name: only the journal of that name (made safe) counts, with the same tests;
// the journals of other names are other downloads'.
std::optional<std::filesystem::path> resumable_journal_path(const std::filesystem::path& dir, std::string_view link,
                                                            std::string_view own_name);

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

}  // namespace wendaro
