#include "engine/name.hpp"

#include "engine/journal.hpp"
#include "platform/base/ascii.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

namespace wendaro {
namespace {

constexpr std::size_t longest_name_bytes = 200;
constexpr std::size_t longest_kept_extension_bytes = 16;
constexpr std::uint64_t highest_number = 9999;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) out += next_code_point(s, i).value_or(U'\uFFFD');
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_white(std::string_view s) {
    std::size_t begin = s.size(), end = 0, i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const auto c = next_code_point(s, i);
        if (c && is_white_space(*c)) continue;
        if (begin == s.size()) begin = start;
        end = i;
    }
    return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

void trim_white(std::u32string& s) {
    std::size_t begin = 0;
    while (begin < s.size() && is_white_space(s[begin])) ++begin;
    std::size_t end = s.size();
    while (end > begin && is_white_space(s[end - 1])) --end;
    s = s.substr(begin, end - begin);
}

char32_t upper(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

std::optional<std::string> extended_filename(std::string_view value) {
    const std::size_t first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (ascii_lower(value.substr(0, first)) != "utf-8") return std::nullopt;
    std::string decoded = percent_decode(value.substr(second + 1));
    if (!json::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

std::string quoted_filename(std::string_view value) {
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') ++i;
        out += value[i];
    }
    return out;
}

// Marks, embeddings, overrides and isolates that change the order in which a name is shown:
// "Invoice_2026\u202Efdp.exe" would read as "Invoice_2026exe.pdf".
bool is_direction_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool replaced_by_underscore(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|': return true;
        default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_direction_control(c);
    }
}

bool is_invisible_format(char32_t c) {
    return (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2065) || c == 0xFEFF;
}

bool is_reserved_device(std::u32string_view name) {
    std::u32string base(name.substr(0, name.find(U'.')));
    while (!base.empty() && (base.back() == U'.' || base.back() == U' ')) base.pop_back();
    for (char32_t& c : base) c = upper(c);
    static constexpr std::array<std::u32string_view, 4> plain{U"CON", U"PRN", U"AUX", U"NUL"};
    for (auto reserved : plain)
        if (base == reserved) return true;
    return base.size() == 4 && (base.starts_with(U"COM") || base.starts_with(U"LPT")) && base[3] >= U'1' &&
           base[3] <= U'9';
}

// Cuts a name longer than the limit, keeping a short extension.
std::string shorten(std::string name) {
    if (name.size() <= longest_name_bytes) return name;
    std::string kept;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.size() - dot - 1 <= longest_kept_extension_bytes)
        kept = name.substr(dot);
    std::size_t cut = longest_name_bytes - kept.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name + kept;
}

// A name ending like one of the engine's own files in a download folder (a partial file, a
// journal or a journal being written) would pass for one: its dot becomes an underscore, so
// "x.bin.wendaro" is saved as "x.bin_wendaro". Letter case is ignored, as some folders do.
std::string unlike_engine_files(std::string name) {
    const std::string partial(partial_suffix);
    const std::string journal = partial + std::string(journal_suffix);
    const std::string journal_tmp = journal + std::string(journal_tmp_suffix);
    for (const std::string& suffix : {journal_tmp, journal, partial}) {
        if (name.size() < suffix.size()) continue;
        const std::size_t at = name.size() - suffix.size();
        if (!ascii_iequals(std::string_view(name).substr(at), suffix)) continue;
        name[at] = '_';
        break;
    }
    return name;
}

namespace fs = std::filesystem;

bool is_valid_text(const fs::path& p) { return json::is_valid_utf8(p.native()); }

bool journal_matches(const NamingInput& in, const Journal& journal, std::uint64_t partial_length) {
    return journal_names_link(journal, in.main_link) && journal.size && in.size && *journal.size == *in.size &&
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
    if (!seen || !journal_names_link(*seen, in.main_link)) return std::nullopt;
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
    if (journal && journal_names_link(*journal, in.main_link)) {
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

std::optional<std::string> filename_from_content_disposition(std::string_view value) {
    std::optional<std::string> plain;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view part = value.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = ascii_lower(trim_white(part.substr(0, eq)));
        const std::string_view text = trim_white(part.substr(eq + 1));
        if (key == "filename*") {
            if (auto name = extended_filename(text)) return name;
        } else if (key == "filename") {
            plain = quoted_filename(text);
        }
    }
    if (plain && !plain->empty()) return plain;
    return std::nullopt;
}

std::optional<std::string> name_from_url(const Url& url) {
    std::string_view path = url.path;
    if (path.empty() || path.front() != '/') return std::nullopt;
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view segment = path.substr(slash + 1);
        if (!segment.empty()) return replace_invalid_utf8(percent_decode(segment));
        path = path.substr(0, slash);
    }
    return std::nullopt;
}

std::string sanitize_file_name(std::string_view name) {
    std::u32string out;
    for (char32_t c : decode(name)) {
        if (is_invisible_format(c)) continue;
        out += replaced_by_underscore(c) ? U'_' : c;
    }
    trim_white(out);
    while (!out.empty() && (out.back() == U'.' || out.back() == U' ')) out.pop_back();
    out.erase(0, out.find_first_not_of(U'.'));
    trim_white(out);
    if (out.empty()) return "download";
    if (is_reserved_device(out)) out.insert(out.begin(), U'_');
    return unlike_engine_files(shorten(encode(out)));
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0 && name != "..";
    std::string out(has_extension ? name.substr(0, dot) : name);
    out += " (" + std::to_string(n) + ")";
    if (has_extension) out += name.substr(dot);
    return out;
}

std::string first_free_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
    std::string candidate(name);
    if (!taken(candidate)) return candidate;
    for (std::uint64_t n = 1; n <= highest_number; ++n) {
        candidate = numbered_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return numbered_name(name, current_process_id());
}

std::string free_file_name(const std::filesystem::path& dir, std::string_view name) {
    return first_free_name(name, [&](const std::string& candidate) { return entry_exists(dir / candidate); });
}

Result<std::filesystem::path, IoError> move_to_free_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& dir, std::string_view name) {
    for (std::uint64_t n = 0; n <= highest_number + 1; ++n) {
        const std::string candidate = n == 0                ? std::string(name)
                                      : n <= highest_number ? numbered_name(name, n)
                                                            : numbered_name(name, current_process_id());
        const std::filesystem::path to = dir / candidate;
        auto moved = rename_no_replace(from, to);
        if (moved) return Result<std::filesystem::path, IoError>(boost::system::in_place_value, to);
        if (moved.error().code != EEXIST) return moved.error();
    }
    return IoError::from_errno(EEXIST);
}

std::optional<fs::path> resumable_journal_path(const fs::path& dir, std::string_view link, std::string_view own_name) {
    fs::path journal = journal_path(partial_path(dir, sanitize_file_name(own_name)));
    if (!journal_resumes_link(read_journal(journal), link)) return std::nullopt;
    return journal;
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

std::optional<FinishedInPlace> finished_in_place(const fs::path& dir, std::string_view link,
                                                 std::string_view own_name) {
    const std::string own = sanitize_file_name(own_name);
    const fs::path partial = partial_path(dir, own);
    const fs::path journal_file = journal_path(partial);
    auto journal = read_journal(journal_file);
    if (!journal || !journal_names_link(*journal, link) || !journal->size ||
        !journal->done.gaps(*journal->size).empty())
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

}  // namespace wendaro
