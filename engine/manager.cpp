/*
 * Keeps the download list and settings, saves them to a private state file, and starts queued
 * downloads as jobs on the executor. The list-changing calls (add, pause, resume, remove, move_to,
 * clear_completed, set_settings) hold save_lock_ and edit the list under state_lock_. They save
 * with write_state and undo the edit if that save fails, and only then send their event.
 * run_manager takes the next queued item through take_next_start and spawns run_job, which reports
 * progress through update_item and the end through finish_job. The lock order is save_lock_ before
 * state_lock_, and cookie and authorization headers reach the file only in sealed form.
 */
#include "engine/manager.hpp"

#include "engine/download.hpp"
#include "engine/hash.hpp"
#include "engine/journal.hpp"
#include "engine/name.hpp"
#include "engine/runtime.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace wendaro {
namespace fs = std::filesystem;

// Empty tag type the constructor takes; load passes one to std::make_shared.
struct Manager::Private {};

// What take_next_start hands to run_manager: the item's id, its job, its options and the receiving
// end of its control watch.
struct Manager::Start {
    std::uint64_t id = 0;
    Job job;
    DownloadOptions options;
    WatchReceiver<JobControl> control;
};

namespace {

constexpr std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::clamp(v, lo, hi); }

// Values from a state file or from set_settings are pulled into 1 to 16 downloads at once and 1 to
// 64 connections per network, so 0 becomes 1 and 100 becomes 16 or 64.
void clamp_settings(Settings& s) {
    s.max_concurrent = clamp_u64(s.max_concurrent, 1, 16);
    s.connections_per_network = clamp_u64(s.connections_per_network, 1, 64);
}

// Matches the Unicode White_Space property; the run U+2000 to U+200A is handled by the default
// branch.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200a;
    }
}

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    // start moves past each leading white space code point. It stops at the first other code
    // point, or at an undecodable sequence, which is kept as content.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = next_code_point(s, i);
        if (!c || !is_unicode_space(*c)) break;
        start = i;
    }
    std::size_t end = start;
    // end is set after every code point that is not white space, so it ends up after the last one.
    // For "  ab " start is 2 and end is 4, giving "ab".
    for (std::size_t i = start; i < s.size();) {
        auto c = next_code_point(s, i);
        if (!c || !is_unicode_space(*c)) end = i;
    }
    return s.substr(start, end - start);
}

// A missing value and one of only white space both count as blank.
bool is_blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

std::uint64_t system_unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before the epoch gives 0 instead of wrapping the unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string path_with_extension(const fs::path& file, std::string_view ext) {
    fs::path p = file;
    // replace_extension swaps only the last extension, so a file state.json with ext json.tmp
    // gives state.json.tmp.
    p.replace_extension(ext);
    return p.string();
}

const Item* find_item(const ManagerState& state, std::uint64_t id) {
    for (const auto& item : state.items)
        if (item.record.id == id) return &item;
    return nullptr;
}
Item* find_item(ManagerState& state, std::uint64_t id) {
    // Reuses the const search. The result points into state.items and stays valid only until that
    // vector changes.
    return const_cast<Item*>(find_item(static_cast<const ManagerState&>(state), id));
}

// The partial file of a download that is not complete, named from the name it shows.
std::optional<fs::path> partial_path_of(const Item& item) {
    // While a job runs, its snapshot's name is the one it uses. An empty name gives no path, so
    // nothing is deleted.
    const std::string& name = item.live ? item.live->file_name : item.record.shown_name;
    if (name.empty()) return std::nullopt;
    return partial_path(item.record.dir, sanitize_file_name(name));
}

// Deletes the partial file and journal of `item` when they are its own: the journal names
// the item's main link first, or, with no readable journal, no other download in the list
// would use a partial file of that name.
void delete_partial_files(const Item& item, const std::vector<Item>& others) {
    if (item.record.status == Status::completed) return;
    const auto partial = partial_path_of(item);
    if (!partial) return;
    const fs::path journal = journal_path(*partial);
    bool own;
    // A readable journal decides by the main link alone.
    if (auto read = read_journal(journal)) {
        own = !read->urls.empty() && !item.record.urls.empty() && read->urls.front() == item.record.urls.front();
    } else {
        // Without a readable journal, the files count as the item's own only if no other
        // unfinished item maps to the same partial path; completed items are not counted.
        own = std::none_of(others.begin(), others.end(), [&](const Item& other) {
            return other.record.status != Status::completed && partial_path_of(other) == partial;
        });
    }
    if (!own) return;
    std::error_code ec;
    // Errors are ignored, and the partial file is removed even when removing the journal failed.
    fs::remove(journal, ec);
    fs::remove(*partial, ec);
}

// A finished download's journal, deleted unless the partial file beside it is there: then a
// download of that name runs again and the journal is that download's.
void remove_finished_journal(const fs::path& journal) {
    // The partial path is the journal path with the journal suffix cut off; a path that does not
    // end in it is left alone.
    std::string partial = journal.string();
    if (!partial.ends_with(journal_suffix)) return;
    partial.resize(partial.size() - journal_suffix.size());
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present. A failing
    // lookup reports a type other than not_found, which also keeps the journal.
    if (fs::symlink_status(partial, ec).type() != fs::file_type::not_found) return;
    remove_quietly(journal);
}

// The last component of a path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string file_name_text(const fs::path& path) {
    // A path with no file name gives an empty text.
    return path.has_filename() ? replace_invalid_utf8(path.filename().string()) : std::string();
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string s = part.string();
        // Empty parts from a trailing separator and "." after the first part are dropped, so
        // /a/./b/ and /a/b give the same list; ".." is kept as it stands.
        if (s.empty() || (s == "." && !first)) continue;
        out.push_back(s);
        first = false;
    }
    return out;
}

}  // namespace

// Compares paths part by part as text, without touching the file system or resolving links.
bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Result<void> check_download_dir(const fs::path& dir) {
    // The checks run in order: absolute, no NUL byte, valid UTF-8. The last error shows the name
    // with its invalid bytes replaced.
    if (!dir.is_absolute()) return Error{std::string(NOT_FULL_PATH)};
    if (dir.native().find('\0') != std::string::npos) return Error{"the download folder's name holds a NUL character"};
    if (!json::is_valid_utf8(dir.native()))
        return Error{"the download folder's name is not UTF-8 text: " + replace_invalid_utf8(dir.native())};
    return {};
}

bool is_sensitive_header(std::string_view name) {
    // Names compare without regard to ASCII case, so Cookie and COOKIE are both sealed.
    const std::string lower = ascii_lower(name);
    return lower == "cookie" || lower == "authorization" || lower == "proxy-authorization";
}

// Builds a JSON array of [name, value] arrays, the form parse_sensitive_headers_text reads back;
// no headers give [].
std::string sensitive_headers_text(const std::vector<HeaderPair>& headers) {
    std::string out = "[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        json::append_string(out, headers[i].first);
        out += ',';
        json::append_string(out, headers[i].second);
        out += ']';
    }
    out += ']';
    return out;
}

// One malformed entry rejects the whole text rather than dropping that pair.
std::optional<std::vector<HeaderPair>> parse_sensitive_headers_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value || value->kind != json::Kind::array) return std::nullopt;
    std::vector<HeaderPair> out;
    for (const auto& pair : value->elements) {
        if (pair.kind != json::Kind::array || pair.elements.size() != 2 ||
            pair.elements[0].kind != json::Kind::string || pair.elements[1].kind != json::Kind::string)
            return std::nullopt;
        out.emplace_back(pair.elements[0].text, pair.elements[1].text);
    }
    return out;
}

std::string link_for_page(const std::string& link) {
    auto url = parse_url(link);
    // A link that does not parse, or has neither user name nor password, comes back unchanged.
    // Otherwise both are cleared and the link is rebuilt, so views never show the credentials.
    if (!url || (url->username.empty() && url->password.empty())) return link;
    url->username.clear();
    url->password.clear();
    return url->href();
}

ItemView item_view(const Item& item, std::uint64_t rev) {
    const Record& r = item.record;
    std::vector<std::string> urls;
    urls.reserve(r.urls.size());
    for (const auto& link : r.urls) urls.push_back(link_for_page(link));
    // Every view shows the links without credentials, and the snapshot of the running job if there
    // is one.
    return ItemView{.id = r.id,
                    .urls = std::move(urls),
                    .dir = r.dir,
                    .file_name = r.shown_name,
                    .status = r.status,
                    .error = r.error,
                    .path = r.path,
                    .size = r.size,
                    .done = r.done,
                    .added_at = r.added_at,
                    .finished_at = r.finished_at,
                    .snapshot = item.live,
                    .rev = rev};
}

Manager::Manager(const Private&, const fs::path& state_dir, ManagerParts parts)
    : state_file_(state_dir / state_file_name), sealer_(state_dir / seal_key_file_name), parts_(std::move(parts)) {
    // No run_download given: the transfer engine's.
    if (!parts_.run_download) {
        // Wraps the engine's run_download so that parts_ always holds a runner; a runner given in
        // parts is used as it is.
        parts_.run_download = [](Job job, DownloadOptions options, RoutesReceiver routes,
                                 WatchReceiver<JobControl> control, ProgressSink sink) {
            return run_download(std::move(job), std::move(options), std::move(routes), std::move(control),
                                std::move(sink));
        };
    }
}

// An injected unix_now replaces the system clock for every timestamp the manager records.
std::uint64_t Manager::now() const { return parts_.unix_now ? parts_.unix_now() : system_unix_now(); }

void Manager::send(Event event) {
    // Before load sets event_tx_, the event is dropped.
    if (event_tx_) event_tx_->send(std::move(event));
}

// Needs event_tx_, which load sets before it returns the manager.
BroadcastReceiver<Event> Manager::subscribe() { return event_tx_->subscribe(); }

Result<std::optional<std::string>> Manager::seal_headers(const std::vector<HeaderPair>& sensitive) {
    // No sensitive headers means no sealed value and no use of the seal key.
    if (sensitive.empty()) return std::optional<std::string>();
    auto sealed = sealer_.seal(sensitive_headers_text(sensitive));
    if (!sealed)
        return Error{"cannot seal the cookie and authorization headers with " + sealer_.key_file().string() + ": " +
                     sealed.error().text};
    // The sealed bytes are kept in the record as base64 text.
    return std::optional<std::string>(base64_encode(*sealed));
}

std::vector<HeaderPair> Manager::unseal_headers(const std::string& sealed) {
    auto bytes = base64_decode(sealed);
    // Any failure in base64 decoding, unsealing or parsing yields no headers. The download then
    // runs without its cookie and authorization headers rather than failing to load.
    if (!bytes) return {};
    auto plain = sealer_.unseal(*bytes);
    if (!plain) return {};
    auto pairs = parse_sensitive_headers_text(*plain);
    return pairs ? std::move(*pairs) : std::vector<HeaderPair>{};
}

Result<std::shared_ptr<Manager>, IoError> Manager::load(const boost::asio::any_io_executor& executor,
                                                        const fs::path& state_dir, const fs::path& default_download_dir,
                                                        ManagerParts parts) {
    // The state folder holds the seal key and the download list: private to the user. A
    // folder that was already there is left as its owner set it.
    WENDARO_TRYV(make_private_folders(state_dir));

    // A runtime is created only when the caller gave none.
    if (!parts.runtime) parts.runtime = EngineRuntime::create();
    auto manager = std::make_shared<Manager>(Private{}, state_dir, std::move(parts));
    Manager& m = *manager;
    m.executor_ = executor;

    Saved saved;
    bool fresh = true;
    auto text = read_small_file(m.state_file_, max_state_file_bytes);
    // A missing file gives the fresh state, and an unreadable file is set aside. A file that does
    // not parse is set aside unless it is empty; an empty file gives the fresh state and is
    // overwritten by the next save.
    if (!text && text.error().code == ENOENT) {
        // No state file: the fresh state.
    } else if (!text) {
        // It exists but cannot be read: set it aside so that no save replaces it; when even
        // that fails, this run writes nothing.
        report("download manager", "state file " + m.state_file_.string() + " cannot be read (" + text.error().text +
                                       "): the list starts empty and the file is set aside");
        m.set_aside_state_file();
    } else {
        auto parsed = read_saved(*text);
        if (parsed) {
            saved = std::move(*parsed);
            fresh = false;
        } else if (!text->empty()) {
            // The same for a file that does not parse: it may hold a list a later version wrote.
            m.set_aside_state_file();
        }
    }
    if (fresh) {
        saved = Saved{};
        saved.settings = Settings{};
        saved.settings.download_dir = default_download_dir;
        saved.next_id = 1;
        saved.items.clear();
    }
    clamp_settings(saved.settings);
    // Id 0 is never handed out, even when the saved next_id says so.
    if (saved.next_id == 0) saved.next_id = 1;

    m.state_.settings = saved.settings;
    m.state_.next_id = saved.next_id;
    m.state_.items.reserve(saved.items.size());
    for (auto& record : saved.items) {
        Item item;
        item.record = std::move(record);
        // No job survives the restart, so a download saved as running goes back to the queue.
        if (item.record.status == Status::running) item.record.status = Status::queued;
        // The same rule as add's: a record whose folder no add would take (a relative one
        // would be read from wherever the program was started) is kept to be seen and
        // removed, but failed, and never started or resumed.
        if (auto usable = check_download_dir(item.record.dir); !usable && item.record.status != Status::completed) {
            item.record.status = Status::failed;
            item.record.error = usable.error().text;
        }
        // Headers that cannot be unsealed are dropped here, while the sealed text stays in the
        // record and is saved again as it was.
        if (item.record.sealed_headers) item.sensitive_headers = m.unseal_headers(*item.record.sealed_headers);
        m.state_.items.push_back(std::move(item));
    }

    // The global limit and each named network's limit are applied before the routes start.
    m.limiters_ = std::make_shared<NetworkLimiters>();
    m.limiter_ = std::make_shared<Limiter>(m.state_.settings.speed_limit);
    for (const auto& [name, limit] : m.state_.settings.network_limits)
        network_limiter(*m.limiters_, name)->set_limit(limit);

    // The networks watch starts with the saved networks; set_settings later sends new ones through
    // networks_tx_.
    auto [networks_tx, networks_rx] = make_watch<Networks>(m.state_.settings.networks);
    m.networks_tx_.emplace(std::move(networks_tx));
    m.routes_rx_.emplace(m.parts_.start_routes ? m.parts_.start_routes(m.limiters_, std::move(networks_rx))
                                               : start_routes(executor, m.limiters_, std::move(networks_rx)));
    m.event_tx_.emplace(make_broadcast<Event>(event_capacity));

    // The loop holds the shared pointer, so the manager lives as long as run_manager does.
    spawn_detached(executor, "download manager", run_manager(manager));
    return manager;
}

void Manager::set_aside_state_file() {
    // An earlier copy set aside is never replaced: the next one takes a numbered name.
    const fs::path aside = path_with_extension(state_file_, "json.unreadable");
    auto moved = move_to_free_name(state_file_, aside.parent_path(), aside.filename().string());
    // Once the file is moved away, saves go on and write a new state file in its place.
    if (moved) return;
    // saves_off_ makes every later write_state fail with this text, so the unreadable file is
    // never overwritten.
    saves_off_ = "it could not be read or moved to " + aside.string() + " (" + moved.error().text + ")";
    report("download manager",
           "state file " + state_file_.string() + " " + *saves_off_ + "; nothing is saved in this run");
}

Result<void> Manager::save() {
    // save_lock_ lets only one save run at a time; callers that already hold it call write_state
    // directly.
    std::lock_guard save_guard(save_lock_);
    return write_state();
}

Result<void> Manager::write_state() {
    // Callers must hold save_lock_.
    if (saves_off_) return Error{"changes are not saved in this run: " + state_file_.string() + " " + *saves_off_};
    Saved saved;
    std::vector<fs::path> recorded;  // the journals of the completions this save records
    {
        // The state is copied under state_lock_ and written outside it, so list and plain progress
        // updates wait only for the copy, not for the disk.
        std::lock_guard guard(state_lock_);
        saved.settings = state_.settings;
        saved.next_id = state_.next_id;
        saved.items.reserve(state_.items.size());
        for (const auto& item : state_.items) saved.items.push_back(item.record);
        // recorded copies the completion journals queued so far. Any added during the write are
        // removed by a later save.
        recorded = unsaved_journals_;
    }
    // The next change saves the whole state again.
    auto text = write_saved(saved);
    if (!text) {
        report("download manager", "state not saved: " + text.error().text);
        return Error{"could not save " + state_file_.string() + ": " + text.error().text};
    }
    // Written through a json.tmp file beside it, then moved over the state file, with mode 0600.
    if (auto written = write_file_replacing(state_file_, path_with_extension(state_file_, "json.tmp"), *text, 0600);
        !written) {
        report("download manager", "state not saved to " + state_file_.string() + ": " + written.error().text);
        return Error{"could not save " + state_file_.string() + ": " + written.error().text};
    }
    if (!recorded.empty()) {
        // Saves take turns (save_lock_) and jobs only append: the first entries are these.
        {
            std::lock_guard guard(state_lock_);
            unsaved_journals_.erase(unsaved_journals_.begin(),
                                    unsaved_journals_.begin() + static_cast<std::ptrdiff_t>(recorded.size()));
        }
        // Each journal is deleted only after the completion is on disk, and only if no partial
        // file of that name exists again.
        for (const fs::path& journal : recorded) remove_finished_journal(journal);
    }
    return {};
}

Result<std::uint64_t> Manager::add(NewDownload request) {
    if (request.urls.empty()) return Error{"no link given"};
    std::vector<std::string> links;
    links.reserve(request.urls.size());
    for (const auto& given : request.urls) {
        // Links are trimmed of Unicode white space before parsing and stored trimmed; an error
        // quotes the link as given.
        const std::string_view link = trim(given);
        auto url = parse_url(link);
        if (!url) return Error{given + ": " + url.error().text};
        // Only http and https links with a non-empty host pass, and any failing link rejects the
        // whole request.
        if ((url->scheme != "http" && url->scheme != "https") || url->host_kind == HostKind::none || url->host.empty())
            return Error{given + ": only http and https links are supported"};
        links.emplace_back(link);
    }
    const bool has_checksum = !is_blank(request.checksum);
    // A blank checksum means none; a non-blank one must parse as one of the three kinds.
    if (has_checksum && !parse_checksum(*request.checksum))
        return Error{"the checksum is not a valid sha256, sha1 or md5 value"};

    std::vector<HeaderPair> plain;
    std::vector<HeaderPair> sensitive;
    // Sensitive headers are split off to be sealed, and the rest are stored as plain text.
    for (auto& header : request.headers)
        (is_sensitive_header(header.first) ? sensitive : plain).push_back(std::move(header));
    // Sealing happens before any lock is taken, and a failure rejects the add.
    WENDARO_TRY(std::optional<std::string> sealed, seal_headers(sensitive));

    Record record;
    record.urls = std::move(links);
    record.file_name = is_blank(request.file_name) ? std::nullopt : request.file_name;
    record.headers = std::move(plain);
    record.sealed_headers = std::move(sealed);
    record.checksum = has_checksum ? request.checksum : std::nullopt;
    record.status = request.paused ? Status::paused : Status::queued;
    record.done = 0;
    record.added_at = now();
    // Without a given name, the list shows the name taken from the first link, or else the link
    // itself with its credentials removed.
    if (request.file_name) {
        record.shown_name = *request.file_name;
    } else {
        auto first = parse_url(record.urls.front());
        std::optional<std::string> from_link = first ? name_from_url(*first) : std::nullopt;
        record.shown_name = from_link ? *from_link : link_for_page(record.urls.front());
    }

    std::uint64_t id;
    ItemView view;
    // Held until the new list is saved, so that no job starts the download before, and no
    // other save writes it, in case this one fails.
    std::unique_lock save_guard(save_lock_);
    {
        std::lock_guard guard(state_lock_);
        // The folder defaults to the settings' download folder as it stands at this moment.
        record.dir = request.dir ? *request.dir : state_.settings.download_dir;
        // A download the state file and the page could not hold would be in the list but never
        // saved or shown, and would stop every later save.
        WENDARO_TRYV(check_download_dir(record.dir));
        // The id is taken only after the folder check, so a rejected folder uses up no id.
        id = state_.next_id++;
        record.id = id;
        Item item;
        item.record = std::move(record);
        item.sensitive_headers = std::move(sensitive);
        view = item_view(item, ++state_.revision);
        state_.items.push_back(std::move(item));
    }
    // On a failed save the new item is removed, and next_id goes back only while it still stands
    // at id + 1: id 7 left next_id at 8, which returns to 7.
    if (auto saved = write_state(); !saved) {
        std::lock_guard guard(state_lock_);
        std::erase_if(state_.items, [&](const Item& i) { return i.record.id == id; });
        if (state_.next_id == id + 1) state_.next_id = id;
        return saved.error();
    }
    // The lock is released before the event and the wake, so take_next_start can take it and see
    // the new item.
    save_guard.unlock();
    send(std::move(view));
    wake_.notify_one();
    return id;
}

std::vector<ItemView> Manager::list() {
    std::lock_guard guard(state_lock_);
    std::vector<ItemView> views;
    views.reserve(state_.items.size());
    // Each view takes its own revision, so one list call raises the revision by the number of
    // items.
    for (const auto& item : state_.items) views.push_back(item_view(item, ++state_.revision));
    return views;
}

Result<void> Manager::pause(std::uint64_t id) {
    ItemView view;
    std::unique_lock save_guard(save_lock_);
    bool was_queued;
    {
        std::lock_guard guard(state_lock_);
        Item* item = find_item(state_, id);
        if (item == nullptr) return {};
        was_queued = item->record.status == Status::queued;
        // Only a queued item changes here. A running one keeps running until its job stops and
        // finish_job marks it paused.
        if (was_queued) item->record.status = Status::paused;
    }
    auto saved = write_state();
    {
        std::lock_guard guard(state_lock_);
        Item* item = find_item(state_, id);
        // The item may have been removed while the state was written; the save's result is then
        // returned as it is.
        if (item == nullptr) return saved;
        if (!saved) {
            // The undo applies only while the status is still the paused one this call set.
            if (was_queued && item->record.status == Status::paused) item->record.status = Status::queued;
            return saved;
        }
        // A running job is told to pause only after the save has worked.
        if (item->record.status == Status::running && item->control) item->control->send(JobControl::pause);
        view = item_view(*item, ++state_.revision);
    }
    save_guard.unlock();
    send(std::move(view));
    wake_.notify_one();
    return {};
}

Result<void> Manager::resume(std::uint64_t id) {
    ItemView view;
    Record before;
    std::unique_lock save_guard(save_lock_);
    {
        std::lock_guard guard(state_lock_);
        Item* item = find_item(state_, id);
        if (item == nullptr) return {};
        const bool can_run = check_download_dir(item->record.dir).has_value();
        before = item->record;
        // Only paused or failed items with a usable folder go back to the queue and lose their
        // error. Any other item is left as it is but is still saved and shown.
        if ((item->record.status == Status::paused || item->record.status == Status::failed) && can_run) {
            item->record.status = Status::queued;
            item->record.error.reset();
        }
        view = item_view(*item, ++state_.revision);
    }
    if (auto saved = write_state(); !saved) {
        std::lock_guard guard(state_lock_);
        if (Item* item = find_item(state_, id)) {
            // The undo restores status and error from the copy taken before, keeping any progress
            // that update_item made meanwhile.
            item->record.status = before.status;
            item->record.error = before.error;
        }
        return saved;
    }
    save_guard.unlock();
    send(std::move(view));
    wake_.notify_one();
    return {};
}

Result<void> Manager::remove(std::uint64_t id, bool delete_file) {
    std::unique_lock save_guard(save_lock_);
    Item item;
    std::size_t index;
    {
        std::lock_guard guard(state_lock_);
        auto it =
            std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& i) { return i.record.id == id; });
        if (it == state_.items.end()) return {};
        // A running item is not removed now: its job is cancelled, and finish_job drops it once it
        // ends, with no save here.
        if (it->control) {
            it->remove_when_done = true;
            it->control->send(JobControl::cancel);
            return {};
        }
        index = static_cast<std::size_t>(it - state_.items.begin());
        item = std::move(*it);
        state_.items.erase(it);
    }
    if (auto saved = write_state(); !saved) {
        std::lock_guard guard(state_lock_);
        // On a failed save the item goes back to its old place, or to the end if the list has
        // shrunk.
        state_.items.insert(state_.items.begin() + static_cast<std::ptrdiff_t>(std::min(index, state_.items.size())),
                            std::move(item));
        return saved;
    }
    {
        // The files go only once the list without the download is saved, under the lock, so
        // that no other download takes their names in between.
        std::lock_guard guard(state_lock_);
        const Record& r = item.record;
        // Files are named from the folder only when add would have taken it.
        const bool usable_dir = check_download_dir(r.dir).has_value();
        // The finished file is deleted only when asked, and only when its parent folder matches
        // the record's folder part by part, so a path outside that folder is never touched.
        if (usable_dir && delete_file && r.path && r.path->has_filename() &&
            same_components(r.path->parent_path(), r.dir)) {
            std::error_code ec;
            fs::remove(*r.path, ec);
        }
        // The partial files are checked against the remaining items, which no longer include this
        // one.
        if (usable_dir) delete_partial_files(item, state_.items);
    }
    save_guard.unlock();
    send(RemovedEvent{id});
    return {};
}

Result<void> Manager::move_to(std::uint64_t id, ListIndex index) {
    std::unique_lock save_guard(save_lock_);
    // move returns the item's old index, or nothing for an unknown id, and an index past the end
    // puts the item last. Called again with the old index, it undoes the move.
    const auto move = [&](std::uint64_t to) {
        std::lock_guard guard(state_lock_);
        auto it =
            std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& i) { return i.record.id == id; });
        if (it == state_.items.end()) return std::optional<std::uint64_t>();
        const auto from = static_cast<std::uint64_t>(it - state_.items.begin());
        Item item = std::move(*it);
        state_.items.erase(it);
        const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(to, state_.items.size()));
        state_.items.insert(state_.items.begin() + at, std::move(item));
        return std::optional<std::uint64_t>(from);
    };
    const auto from = move(index.value);
    if (!from) return {};
    if (auto saved = write_state(); !saved) {
        move(*from);
        return saved;
    }
    // No event is sent for a move; only run_manager is woken, since list order decides which
    // queued item starts first.
    save_guard.unlock();
    wake_.notify_one();
    return {};
}

Result<void> Manager::clear_completed() {
    std::unique_lock save_guard(save_lock_);
    std::vector<std::pair<std::size_t, Item>> cleared;  // each with its place in the list before
    {
        std::lock_guard guard(state_lock_);
        std::vector<Item> kept;
        for (std::size_t i = 0; i < state_.items.size(); ++i) {
            // cleared keeps its indices in ascending order, which the undo relies on.
            if (state_.items[i].record.status == Status::completed) cleared.emplace_back(i, std::move(state_.items[i]));
            else kept.push_back(std::move(state_.items[i]));
        }
        state_.items = std::move(kept);
    }
    if (auto saved = write_state(); !saved) {
        std::lock_guard guard(state_lock_);
        // Reinserting in ascending order restores every place. From [A done, B, C done] the list
        // kept [B]; A goes back at 0, giving [A, B], then C at 2, giving [A, B, C].
        for (auto& [at, item] : cleared)
            state_.items.insert(state_.items.begin() + static_cast<std::ptrdiff_t>(std::min(at, state_.items.size())),
                                std::move(item));
        return saved;
    }
    save_guard.unlock();
    for (const auto& [at, item] : cleared) send(RemovedEvent{item.record.id});
    return {};
}

Settings Manager::get_settings() {
    std::lock_guard guard(state_lock_);
    return state_.settings;
}

Result<void> Manager::set_settings(Settings settings) {
    // Clamped before saving, so the stored values and the applied values are the same.
    clamp_settings(settings);
    std::unique_lock save_guard(save_lock_);
    Settings before;
    {
        std::lock_guard guard(state_lock_);
        // before keeps the old settings, both for the undo and for finding networks whose limit
        // was dropped.
        before = std::exchange(state_.settings, settings);
    }
    if (auto saved = write_state(); !saved) {
        std::lock_guard guard(state_lock_);
        state_.settings = std::move(before);
        return saved;
    }
    // The limits and the networks change only with settings that are kept.
    limiter_->set_limit(settings.speed_limit);
    {
        std::lock_guard guard(state_lock_);
        for (const auto& [name, limit] : before.network_limits)
            if (!settings.network_limits.contains(name)) network_limiter(*limiters_, name)->set_limit(0);
        for (const auto& [name, limit] : settings.network_limits) network_limiter(*limiters_, name)->set_limit(limit);
    }
    networks_tx_->send(settings.networks);
    save_guard.unlock();
    send(std::move(settings));
    wake_.notify_one();
    return {};
}

std::vector<Route> Manager::routes() { return routes_rx_->borrow(); }

std::vector<RouteView> Manager::route_views() {
    std::vector<RouteView> views;
    for (const auto& route : routes_rx_->borrow()) views.push_back(view_of(route));
    return views;
}

void Manager::update_item(std::uint64_t id, Snapshot snapshot) {
    ItemView view;
    bool renamed = false;
    {
        std::lock_guard guard(state_lock_);
        Item* item = find_item(state_, id);
        if (item == nullptr) return;
        // Progress changes the record in memory only, and the size is kept when the snapshot has
        // none.
        item->record.done = snapshot.done;
        if (snapshot.size) item->record.size = snapshot.size;
        if (!snapshot.file_name.empty() && snapshot.file_name != item->record.shown_name) {
            item->record.shown_name = snapshot.file_name;
            renamed = true;
        }
        item->live = std::move(snapshot);
        view = item_view(*item, ++state_.revision);
    }
    // Progress is saved with the next change, but a new name at once: the job reports it before
    // it makes any file of that name, and the next start, even after a crash, goes by the
    // saved name to find those files again.
    if (renamed) (void)save();  // a failure is reported; the next change saves again
    send(std::move(view));
}

std::optional<Manager::Start> Manager::take_next_start() {
    std::optional<Start> start;
    // Not while a change is being saved: a download added or resumed then is started only
    // once its save has worked.
    std::lock_guard save_guard(save_lock_);
    // save_lock_ is taken before state_lock_, the same order every change uses.
    std::lock_guard guard(state_lock_);
    const auto running = static_cast<std::uint64_t>(std::count_if(
        state_.items.begin(), state_.items.end(), [](const Item& i) { return i.record.status == Status::running; }));
    // Running items count against max_concurrent. At the limit nothing starts, and the wake from
    // finish_job tries again.
    if (running >= state_.settings.max_concurrent) return start;
    // The first queued item in list order starts, so move_to sets the order of starts.
    auto it = std::find_if(state_.items.begin(), state_.items.end(),
                           [](const Item& i) { return i.record.status == Status::queued; });
    if (it == state_.items.end()) return start;
    Item& item = *it;
    const Record& r = item.record;
    Job job;
    // A link that no longer parses is left out of the job.
    for (const auto& link : r.urls)
        if (auto url = parse_url(link)) job.urls.push_back(std::move(*url));
    job.dir = r.dir;
    job.headers = r.headers;
    // The unsealed sensitive headers go after the plain ones.
    job.headers.insert(job.headers.end(), item.sensitive_headers.begin(), item.sensitive_headers.end());
    job.file_name = r.file_name;
    if (!r.shown_name.empty()) job.shown_name = r.shown_name;
    if (r.checksum) job.checksum = parse_checksum(*r.checksum);
    // The control watch starts at run; pause and remove send to its other end through
    // item.control.
    auto [control_tx, control_rx] = make_watch<JobControl>(JobControl::run);
    item.control.emplace(std::move(control_tx));
    // The item is marked running under the lock, so the next take_next_start counts it even before
    // run_manager spawns the job.
    item.record.status = Status::running;
    item.record.error.reset();
    start.emplace(Start{r.id, std::move(job),
                        options_for_job(state_.settings.connections_per_network, limiter_, parts_.runtime),
                        std::move(control_rx)});
    return start;
}

boost::asio::awaitable<void> run_manager(std::shared_ptr<Manager> manager) {
    for (;;) {
        auto start = manager->take_next_start();
        if (!start) {
            // Sleeps until a notify_one from add, pause, resume, move_to, set_settings or
            // finish_job.
            co_await manager->wake_.notified();
            continue;
        }
        spawn_detached(manager->executor_, "download " + std::to_string(start->id),
                       run_job(manager, start->id, std::move(start->job), std::move(start->options),
                               *manager->routes_rx_, std::move(start->control)));
        // After the start: the save that made it queued has worked, this one only records
        // that it runs, and a slow disk would hold the download up for as long.
        (void)manager->save();  // a failure is reported; the next change saves again
    }
}

boost::asio::awaitable<void> run_job(std::shared_ptr<Manager> manager, std::uint64_t id, Job job,
                                     DownloadOptions options, RoutesReceiver routes,
                                     WatchReceiver<JobControl> control) {
    // The sink reports each snapshot to update_item under this item's id.
    ProgressSink sink = [manager, id](Snapshot snapshot) { manager->update_item(id, std::move(snapshot)); };
    std::optional<Result<Outcome, EngineError>> result;
    try {
        result = co_await manager->parts_.run_download(std::move(job), std::move(options), std::move(routes),
                                                       std::move(control), sink);
    } catch (...) {
        // A fault of the engine ends this download only: the item fails and its slot is free.
        const std::exception_ptr e = std::current_exception();
        report("download " + std::to_string(id), "ended by an exception: " + exception_text(e));
        // The exception becomes an engine error, so finish_job marks the item failed.
        result = engine_error_from_exception(e);
    }
    // Dropping the sink releases its copy of the manager pointer before finish_job runs.
    sink = nullptr;
    manager->finish_job(id, std::move(*result));
}

void Manager::finish_job(std::uint64_t id, Result<Outcome, EngineError> result) {
    Event event;
    {
        std::lock_guard guard(state_lock_);
        auto it =
            std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& i) { return i.record.id == id; });
        // An item removed meanwhile has nothing to finish.
        if (it == state_.items.end()) return;
        Item& item = *it;
        // Clearing control lets remove act on the item directly again.
        item.control.reset();
        item.live.reset();
        Record& r = item.record;
        if (!result) {
            r.status = Status::failed;
            r.error = result.error().to_string();
        } else if (const auto* done = std::get_if<Completed>(&*result)) {
            r.status = Status::completed;
            r.path = done->path;
            r.shown_name = file_name_text(done->path);
            r.size = done->size;
            r.done = done->size;
            r.finished_at = now();
            // The journal path is queued for write_state, which deletes it once a save records the
            // completion.
            if (!done->journal.empty()) unsaved_journals_.push_back(done->journal);
        } else {
            // Any other outcome leaves the item paused.
            r.status = Status::paused;
        }
        // A remove that came while the job ran takes effect now.
        if (item.remove_when_done) {
            state_.items.erase(it);
            event = RemovedEvent{id};
        } else {
            event = item_view(item, ++state_.revision);
        }
    }
    // A failure is reported; the next change saves again. Until a save records the completion,
    // the journal stays to tell the next run that the file is in place.
    (void)save();
    send(std::move(event));
    wake_.notify_one();
}

}  // namespace wendaro
