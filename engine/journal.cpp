#include "engine/journal.hpp"

#include "engine/name.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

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
    if (v.is_null()) return std::optional<std::string>();
    if (v.kind != json::Kind::string) return std::nullopt;
    return std::optional<std::string>(v.text);
}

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

bool names_link_first(const Journal& journal, std::string_view link) {
    return !journal.urls.empty() && journal.urls.front() == link;
}

// A journal that a download of `link` could resume from.
bool resumes_link(const std::optional<Journal>& journal, std::string_view link) {
    return journal && names_link_first(*journal, link) && !journal->done.empty();
}

bool journal_matches(const NamingInput& in, const Journal& journal, std::uint64_t partial_length) {
    return names_link_first(journal, in.main_link) && journal.size && in.size && *journal.size == *in.size &&
           in.resumable && (!journal.etag || !in.etag || *journal.etag == *in.etag) &&
           (!journal.last_modified || !in.last_modified || *journal.last_modified == *in.last_modified) &&
           partial_length == *in.size;
}

// The files under `name` when their journal matches the server's file and the partial file,
// with the partial file open and locked. A journal of this download's main link that does not
// match goes with its partial file: it is this download's own earlier run that can no longer
// be resumed (the file changed on the server, or it no longer serves ranges), whose files would
// only stay behind and push the new run to another name. A partial file that another download
// holds, or that is not the user's own, is left as it is.
std::optional<FileNames> resume_under(const NamingInput& in, const std::string& name) {
    FileNames names;
    names.name = name;
    names.partial = partial_path(in.dir, name);
    names.journal = journal_path(names.partial);
    // A first look without the lock: only a journal of this link leads to its partial file.
    auto seen = read_journal(names.journal);
    if (!seen || !names_link_first(*seen, in.main_link)) return std::nullopt;
    auto file = open_existing_file(names.partial, true);
    if (!file) {
        if (file.error().code == ENOENT) remove_quietly(names.journal);
        return std::nullopt;
    }
    auto facts = file_facts(*file);
    if (!facts || !is_private_file(*facts)) return std::nullopt;
    auto locked = try_lock(*file);
    if (!locked || !*locked || !names_file(names.partial, *file)) return std::nullopt;
    // Read again under the lock: the download that held it may have written it last.
    auto journal = read_journal(names.journal);
    if (journal && journal_matches(in, *journal, facts->length)) {
        names.resume = std::move(journal);
        names.file = std::move(*file);
        return names;
    }
    if (journal && names_link_first(*journal, in.main_link)) {
        remove_quietly(names.partial);
        remove_quietly(names.journal);
    }
    return std::nullopt;
}

// Takes the lock of a partial file just created. Another download that looks at whether to
// take up a partial file of this name holds it for a moment, so it gets a few tries.
bool lock_new_partial(const FileHandle& file) {
    constexpr int tries = 50;
    for (int i = 0; i < tries; ++i) {
        auto locked = try_lock(file);
        if (!locked) return false;
        if (*locked) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Creates and locks the partial file of `name`: none when anything is there already or another
// download took the new file up first; an error when the folder refuses it.
Result<std::optional<FileHandle>, IoError> claim_new(const fs::path& partial) {
    using R = Result<std::optional<FileHandle>, IoError>;
    auto made = create_new_file(partial, 0644);
    if (!made) {
        if (made.error().code == EEXIST) return R(std::optional<FileHandle>());
        return made.error();
    }
    if (!lock_new_partial(*made) || !names_file(partial, *made)) return R(std::optional<FileHandle>());
    return R(std::optional<FileHandle>(std::move(*made)));
}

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

    enum Key { version, urls, size, etag, last_modified, file_name, done, key_count };
    static constexpr std::array<std::string_view, key_count> names{"version",       "urls",      "size", "etag",
                                                                   "last_modified", "file_name", "done"};
    std::array<const json::Value*, key_count> found{};
    for (const auto& [key, value] : parsed->members) {
        for (std::size_t k = 0; k < key_count; ++k) {
            if (key != names[k]) continue;
            if (found[k]) return std::nullopt;
            found[k] = &value;
        }
    }
    if (!found[version] || !found[urls] || !found[file_name] || !found[done]) return std::nullopt;

    Journal j;
    const auto v = read_u64(*found[version]);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    j.version = static_cast<std::uint32_t>(*v);
    auto links = read_texts(*found[urls]);
    if (!links) return std::nullopt;
    j.urls = std::move(*links);
    if (found[size] && !found[size]->is_null()) {
        j.size = read_u64(*found[size]);
        if (!j.size) return std::nullopt;
    }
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
        if (!start || !end || *start > *end) return std::nullopt;
        // Bytes past the file's end cannot have been written: the journal is damaged.
        if (j.size && *end > *j.size) return std::nullopt;
        j.done.insert(*start, *end);
    }
    return j;
}

Result<void, IoError> write_journal(const fs::path& path, const Journal& journal) {
    fs::path tmp = path;
    tmp += journal_tmp_suffix;
    return write_file_replacing(path, tmp, journal_to_json(journal), 0600);
}

std::optional<Journal> read_journal(const fs::path& path) {
    auto file = open_existing_file(path, false);
    if (!file) return std::nullopt;
    auto facts = file_facts(*file);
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
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    const std::string ending = std::string(partial_suffix) + std::string(journal_suffix);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& p = it->path();
        if (!is_valid_text(p) || !p.native().ends_with(ending)) continue;
        if (resumes_link(read_journal(p), link)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> resumable_journal_path(const fs::path& dir, std::string_view link, std::string_view own_name) {
    fs::path journal = journal_path(partial_path(dir, sanitize_file_name(own_name)));
    if (!resumes_link(read_journal(journal), link)) return std::nullopt;
    return journal;
}

bool find_resumable_journal(const fs::path& dir, std::string_view link) {
    return resumable_journal_path(dir, link).has_value();
}

bool name_is_taken(const fs::path& dir, const fs::path& path) {
    const fs::path last = path.filename();
    if (last.empty() || !is_valid_text(last)) return false;
    return entry_exists(path) || entry_exists(partial_path(dir, last.native()));
}

Result<FileNames, IoError> choose_file_names(const NamingInput& in) {
    const std::string wanted =
        sanitize_file_name(in.wanted_name ? *in.wanted_name : in.suggested_name.value_or("download"));
    const std::string own = in.own_name ? sanitize_file_name(*in.own_name) : wanted;
    if (auto resumed = resume_under(in, own)) return std::move(*resumed);

    // A name is free when neither the file nor its partial file is there and its new partial
    // file could be claimed.
    std::optional<IoError> refused;
    std::optional<FileHandle> claimed;
    auto taken = [&](const std::string& candidate) {
        if (refused) return false;
        if (name_is_taken(in.dir, in.dir / candidate)) return true;
        auto claim = claim_new(partial_path(in.dir, candidate));
        if (!claim) {
            refused = std::move(claim).error();
            return false;
        }
        claimed = std::move(*claim);
        return !claimed;
    };
    FileNames names;
    names.name = first_free_name(wanted, taken);
    if (refused) return std::move(*refused);
    names.partial = partial_path(in.dir, names.name);
    names.journal = journal_path(names.partial);
    if (!claimed) {
        // The name numbered with the process's number, which was not tried.
        WENDARO_TRY(auto last, claim_new(names.partial));
        if (!last) return IoError::from_errno(EEXIST);
        claimed = std::move(last);
    }
    names.file = std::move(*claimed);
    return names;
}

void remove_unheld_files(const fs::path& partial, const fs::path& journal) {
    auto file = open_existing_file(partial, true);
    if (!file) {
        if (file.error().code == ENOENT && read_journal(journal)) remove_quietly(journal);
        return;
    }
    auto facts = file_facts(*file);
    if (!facts || !is_private_file(*facts)) return;
    auto locked = try_lock(*file);
    if (!locked || !*locked || !names_file(partial, *file)) return;
    remove_quietly(partial);
    remove_quietly(journal);
}

std::optional<FinishedInPlace> finished_in_place(const fs::path& dir, std::string_view link,
                                                 std::string_view own_name) {
    const std::string own = sanitize_file_name(own_name);
    const fs::path partial = partial_path(dir, own);
    const fs::path journal_file = journal_path(partial);
    auto journal = read_journal(journal_file);
    if (!journal || !names_link_first(*journal, link) || !journal->size || !journal->done.gaps(*journal->size).empty())
        return std::nullopt;
    // The journal names the file it was moved to; only a plain name of this folder counts.
    if (journal->file_name.empty() || sanitize_file_name(journal->file_name) != journal->file_name) return std::nullopt;
    if (entry_exists(partial)) return std::nullopt;
    const fs::path final_path = dir / journal->file_name;
    auto file = open_existing_file(final_path, false);
    if (!file) return std::nullopt;
    auto facts = file_facts(*file);
    if (!facts || !is_private_file(*facts) || facts->length != *journal->size) return std::nullopt;
    return FinishedInPlace{final_path, *journal->size, journal_file};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace wendaro
