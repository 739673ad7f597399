/*
 * Converts download journals between the Journal struct and compact JSON, stores them as private
 * files replaced through a temporary file, and finds or deletes the journal and partial file pairs
 * left in a folder. journal_from_json checks every key and range strictly, so read_journal returns
 * nothing for any file it cannot fully use. resumable_journal_path and remove_unheld_files both
 * judge journals through read_journal. The path helpers only append the suffix constants, so a
 * partial path built from a name and its journal path always match.
 */
#include "engine/journal.hpp"

#include "platform/os/files.hpp"
#include "platform/base/json.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace wendaro {
namespace {

namespace fs = std::filesystem;

// Plain non-negative integers only: the parser gives fractions and exponents another kind.
std::optional<std::uint64_t> read_u64(const json::Value& v) {
    if (v.kind != json::Kind::unsigned_integer) return std::nullopt;
    return v.unsigned_integer;
}

// A string or null; nothing at all for any other value.
std::optional<std::optional<std::string>> read_optional_text(const json::Value& v) {
    // The outer optional tells whether the value was usable; the inner one is empty for a JSON
    // null, so an explicit null and a string both succeed.
    if (v.is_null()) return std::optional<std::string>();
    if (v.kind != json::Kind::string) return std::nullopt;
    return std::optional<std::string>(v.text);
}

// Takes an array whose elements are all strings; one non-string element rejects the whole array
// rather than being skipped.
std::optional<std::vector<std::string>> read_texts(const json::Value& v) {
    if (v.kind != json::Kind::array) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v.elements) {
        if (e.kind != json::Kind::string) return std::nullopt;
        out.push_back(e.text);
    }
    return out;
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

bool is_valid_text(const fs::path& p) { return json::is_valid_utf8(p.native()); }

}  // namespace

std::string journal_to_json(const Journal& journal) {
    json::Writer w;
    w.begin_object();
    w.key("version").unsigned_integer(journal.version);
    w.key("urls").begin_array();
    for (const auto& url : journal.urls) w.string(url);
    w.end_array();
    w.key("size");
    if (journal.size) w.unsigned_integer(*journal.size);
    else w.null();
    w.key("etag");
    write_optional_text(w, journal.etag);
    w.key("last_modified");
    write_optional_text(w, journal.last_modified);
    w.key("file_name").string(journal.file_name);
    w.key("done").begin_array();
    for (const auto& r : journal.done.ranges)
        w.begin_array().unsigned_integer(r.start).unsigned_integer(r.end).end_array();
    w.end_array();
    w.end_object();
    return w.take();
}

std::optional<Journal> journal_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || parsed->kind != json::Kind::object) return std::nullopt;

    // Each key is matched by its index into names. found keeps a pointer into the parsed members
    // for each key seen, so the values are checked only after the whole object has been scanned.
    enum Key { version, urls, size, etag, last_modified, file_name, done, key_count };
    static constexpr std::array<std::string_view, key_count> names{"version",       "urls",      "size", "etag",
                                                                   "last_modified", "file_name", "done"};
    std::array<const json::Value*, key_count> found{};
    for (const auto& [key, value] : parsed->members) {
        for (std::size_t k = 0; k < key_count; ++k) {
            if (key != names[k]) continue;
            // A key given twice makes the journal unusable instead of letting the last one win.
            if (found[k]) return std::nullopt;
            found[k] = &value;
        }
    }
    // size, etag and last_modified may be absent and keep their defaults: no size and no text.
    if (!found[version] || !found[urls] || !found[file_name] || !found[done]) return std::nullopt;

    Journal j;
    const auto v = read_u64(*found[version]);
    // A version above the uint32 range is rejected rather than truncated by the cast below.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    j.version = static_cast<std::uint32_t>(*v);
    auto links = read_texts(*found[urls]);
    if (!links) return std::nullopt;
    j.urls = std::move(*links);
    // A null size counts like an absent one. Any other non-integer, such as 1.5 or -1, rejects the
    // journal.
    if (found[size] && !found[size]->is_null()) {
        j.size = read_u64(*found[size]);
        if (!j.size) return std::nullopt;
    }
    // etag and last_modified share one loop, each pairing its key index with the field it fills.
    // An absent key leaves the field empty, null sets it empty, and a string fills it.
    for (auto [k, field] : {std::pair{etag, &j.etag}, std::pair{last_modified, &j.last_modified}}) {
        if (!found[k]) continue;
        auto t = read_optional_text(*found[k]);
        if (!t) return std::nullopt;
        *field = std::move(*t);
    }
    if (found[file_name]->kind != json::Kind::string) return std::nullopt;
    j.file_name = found[file_name]->text;

    if (found[done]->kind != json::Kind::array) return std::nullopt;
    for (const auto& pair : found[done]->elements) {
        if (pair.kind != json::Kind::array || pair.elements.size() != 2) return std::nullopt;
        const auto start = read_u64(pair.elements[0]);
        const auto end = read_u64(pair.elements[1]);
        // A range such as [10, 5] is rejected; an empty one such as [7, 7] is passed on to insert.
        if (!start || !end || *start > *end) return std::nullopt;
        // Bytes past the file's end cannot have been written: the journal is damaged.
        if (j.size && *end > *j.size) return std::nullopt;
        j.done.insert(*start, *end);
    }
    return j;
}

Result<void, IoError> write_journal(const fs::path& path, const Journal& journal) {
    fs::path tmp = path;
    // The temporary file is the journal's path with .tmp appended, so a journal x-journal is first
    // written as x-journal.tmp.
    tmp += journal_tmp_suffix;
    return write_file_replacing(path, tmp, journal_to_json(journal), 0600);
}

std::optional<Journal> read_journal(const fs::path& path) {
    auto file = open_existing_file(path, false);
    if (!file) return std::nullopt;
    auto facts = file_facts(*file);
    // An unreadable file, a failing stat and a file that is_private_file rejects all give nothing,
    // the same answer as a missing file.
    if (!facts || !is_private_file(*facts)) return std::nullopt;
    auto text = read_all(*file);
    if (!text) return std::nullopt;
    return journal_from_json(*text);
}

fs::path partial_path(const fs::path& dir, std::string_view name) {
    fs::path p = dir / name;
    p += partial_suffix;
    return p;
}

fs::path journal_path(const fs::path& partial) {
    fs::path p = partial;
    p += journal_suffix;
    return p;
}

std::optional<fs::path> resumable_journal_path(const fs::path& dir, std::string_view link) {
    std::error_code ec;
    // An error opening or advancing the iterator ends the scan with nothing, even when a later
    // entry would have matched.
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    const std::string ending = std::string(partial_suffix) + std::string(journal_suffix);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& p = it->path();
        // Only names ending in the partial suffix followed by the journal suffix are read, and
        // each such file is opened and parsed in full.
        if (!is_valid_text(p) || !p.native().ends_with(ending)) continue;
        // Entries come in the directory's own order, so when several journals match, whichever is
        // listed first is returned.
        if (journal_resumes_link(read_journal(p), link)) return p;
    }
    return std::nullopt;
}

bool find_resumable_journal(const fs::path& dir, std::string_view link) {
    return resumable_journal_path(dir, link).has_value();
}

bool journal_names_link(const Journal& journal, std::string_view link) {
    return !journal.urls.empty() && journal.urls.front() == link;
}

bool journal_resumes_link(const std::optional<Journal>& journal, std::string_view link) {
    return journal && journal_names_link(*journal, link) && !journal->done.empty();
}

void remove_unheld_files(const fs::path& partial, const fs::path& journal) {
    auto file = open_existing_file(partial, true);
    if (!file) {
        // With the partial file gone, the journal is deleted only if it still reads as a usable
        // journal of this user. Any other open error leaves both files alone.
        if (file.error().code == ENOENT && read_journal(journal)) remove_quietly(journal);
        return;
    }
    auto facts = file_facts(*file);
    if (!facts || !is_private_file(*facts)) return;
    auto locked = try_lock(*file);
    // Deletion needs the lock to be taken, since a lock held elsewhere means a running download
    // holds the files. names_file must also confirm the path against the opened file.
    if (!locked || !*locked || !names_file(partial, *file)) return;
    remove_quietly(partial);
    remove_quietly(journal);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace wendaro
