// The download manager: the one owner of the download list and the settings.
//
// Threads: the operations (add, list, pause, resume, remove, move_to, clear_completed,
// get_settings, set_settings, routes) run on the caller's thread (the shell's UI thread, or a
// runtime thread for the bridge's offers) and block it for the save of the state file. The
// manager task and every job run on the runtime given to `Manager::load`; a job's progress
// reports come from its own task.
// Locks: `state_lock` guards `ManagerState` and is held only for work in memory (and the
// deletions of an idle remove); `save_lock` is held for one whole save, by each operation from
// its change to its save (and the change's undoing when the save fails), and by the manager
// task while it picks a download to start. Lock order: save_lock, then state_lock. No save, event or wake happens under
// state_lock, and no lock is held across a co_await. Ownership: one Manager per process, shared by reference count
// among the shell, the offer handler, the manager task, every job and every progress sink; it is never destroyed while
// the program runs. Its EngineRuntime (pools, TLS configuration) is shared with every job,
// which keeps it while it runs.
#pragma once

#include "engine/errors.hpp"
#include "engine/item.hpp"
#include "engine/job.hpp"
#include "engine/limit.hpp"
#include "engine/record.hpp"
#include "engine/routes.hpp"
#include "engine/settings.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/notify.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/seal.hpp"
#include "platform/async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendaro {

// What `Manager::add` receives.
struct NewDownload {
    std::vector<std::string> urls;             // at least one; the first is the main link
    std::optional<std::filesystem::path> dir;  // none: the settings' download_dir
    std::optional<std::string> file_name;
    std::vector<HeaderPair> headers;
    std::optional<std::string> checksum;
    bool paused = false;
};

// One download in memory: its persisted record and its run-time parts.
struct Item {
    Record record;
    std::optional<Snapshot> live;                    // the latest report of the running job
    std::vector<HeaderPair> sensitive_headers;       // in the clear, memory only
    std::optional<WatchSender<JobControl>> control;  // present exactly while a job runs
    bool remove_when_done = false;
};

struct ManagerState {
    Settings settings;        // always within the clamps
    std::vector<Item> items;  // list order
    std::uint64_t next_id = 1;
    std::uint64_t revision = 0;  // the last view's `rev`
};

// A place in the download list: 0 is the first item. Its own type so that it cannot be
// passed where an item's id goes, or the other way round.
struct ListIndex {
    std::uint64_t value = 0;
    bool operator==(const ListIndex&) const = default;
};

// What the manager broadcasts.
struct RemovedEvent {
    std::uint64_t id = 0;
    bool operator==(const RemovedEvent&) const = default;
};
using Event = std::variant<ItemView, RemovedEvent, Settings>;

inline constexpr std::size_t event_capacity = 256;

using RoutesReceiver = WatchReceiver<std::vector<Route>>;

// The transfer engine's entry point: one download from probe to verified file.
using RunDownload = std::function<boost::asio::awaitable<Result<Outcome, EngineError>>(
    Job, DownloadOptions, RoutesReceiver, WatchReceiver<JobControl>, ProgressSink)>;

// Starts the routes of the transfer engine from the limiter registry and the network selection.
using StartRoutes = std::function<RoutesReceiver(std::shared_ptr<NetworkLimiters>, WatchReceiver<Networks>)>;

// What `Manager::load` is given besides its two folders.
struct ManagerParts {
    RunDownload run_download;  // empty: the engine's run_download
    StartRoutes start_routes;  // empty: the engine's start_routes
    // Unix seconds now; empty: the system clock (0 before 1970).
    std::function<std::uint64_t()> unix_now;
    // The pools and the TLS configuration every job shares; empty: load makes the engine's own.
    std::shared_ptr<EngineRuntime> runtime;
};

// The names of the state file and what lies beside it.
inline constexpr std::string_view state_file_name = "downloads.json";
// A state file longer than this is not read but set aside: a list of 100,000 downloads takes
// about a tenth of it.
inline constexpr std::uint64_t max_state_file_bytes = 64 * 1024 * 1024;

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // Creates the state folder, reads the state file, starts the routes and spawns the
    // manager task on `executor`. Fails only when the state folder cannot be created. A state
    // file that is a link, is not a regular file, is longer than max_state_file_bytes or does
    // not parse is set aside, and the list starts empty. A record whose folder
    // check_download_dir refuses loads failed with that check's text; it is never resumed,
    // and removing it deletes no file.
    static Result<std::shared_ptr<Manager>, IoError> load(const boost::asio::any_io_executor& executor,
                                                          const std::filesystem::path& state_dir,
                                                          const std::filesystem::path& default_download_dir,
                                                          ManagerParts parts);

    // Writes the whole state through a temporary file. A failure leaves the file as it was, is
    // reported (diagnostics) and returned: "could not save <file>: <reason>", or, in a run that
    // never writes the file, "changes are not saved in this run: ...". The change stays in
    // memory and the next save carries it.
    Result<void> save();

    // The operations that change the list or the settings make the change, save, send its
    // events and wake the manager task. A change whose save fails is undone and the save's
    // failure is the operation's: nothing of it is sent, started, deleted or kept, so that
    // what the caller is told is what the next start finds.
    // add alone also refuses, changing nothing: a link or a checksum it cannot use, a folder
    // check_download_dir refuses, or cookie and authorization headers it cannot seal (they
    // would be gone after a restart).
    Result<std::uint64_t> add(NewDownload request);
    std::vector<ItemView> list();
    Result<void> pause(std::uint64_t id);
    Result<void> resume(std::uint64_t id);
    Result<void> remove(std::uint64_t id, bool delete_file);
    // Moves the item to `index`, or to the end when the list is shorter.
    Result<void> move_to(std::uint64_t id, ListIndex index);
    Result<void> clear_completed();
    Settings get_settings();
    Result<void> set_settings(Settings settings);
    // A copy of the current routes, in their order, and their views for the page.
    std::vector<Route> routes();
    std::vector<RouteView> route_views();

    // Stores a running job's report in its item and broadcasts it; saves only when the report
    // gives the download a new name.
    void update_item(std::uint64_t id, Snapshot snapshot);

    // A receiver of every event sent after this call.
    BroadcastReceiver<Event> subscribe();

    const std::filesystem::path& state_file() const { return state_file_; }
    // False when this run found a state file it could neither read nor set aside, and so
    // never writes one.
    bool saves_enabled() const { return !saves_off_; }

    // The manager's task: starts queued downloads in list order up to max_concurrent.
    friend boost::asio::awaitable<void> run_manager(std::shared_ptr<Manager> manager);
    friend boost::asio::awaitable<void> run_job(std::shared_ptr<Manager> manager, std::uint64_t id, Job job,
                                                DownloadOptions options, RoutesReceiver routes,
                                                WatchReceiver<JobControl> control);

    struct Private;
    Manager(const Private&, const std::filesystem::path& state_dir, ManagerParts parts);

private:
    struct Start;
    // Moves a state file that load cannot use to "downloads.json.unreadable", or to the first
    // free numbered name ("downloads.json (1).unreadable") when that is taken; when that fails,
    // turns saves off for this run so that no save replaces it.
    void set_aside_state_file();
    std::optional<Start> take_next_start();
    // save() for a caller that holds save_lock_.
    Result<void> write_state();
    // Records how a job ended, under the state lock, then saves, sends and wakes.
    void finish_job(std::uint64_t id, Result<Outcome, EngineError> result);
    void send(Event event);
    std::uint64_t now() const;
    // None when there is nothing to seal.
    Result<std::optional<std::string>> seal_headers(const std::vector<HeaderPair>& sensitive);
    std::vector<HeaderPair> unseal_headers(const std::string& sealed);

    boost::asio::any_io_executor executor_;
    std::filesystem::path state_file_;
    std::shared_ptr<NetworkLimiters> limiters_;
    std::shared_ptr<Limiter> limiter_;
    std::optional<WatchSender<Networks>> networks_tx_;
    std::optional<RoutesReceiver> routes_rx_;
    std::optional<BroadcastSender<Event>> event_tx_;
    std::mutex state_lock_;
    ManagerState state_;
    // Under state_lock_, in the order the jobs ended: the journals of completed downloads
    // that no save has recorded yet. Each stays on disk until one does, so that a start from
    // the state file finds its file in place; the first save that works deletes them.
    std::vector<std::filesystem::path> unsaved_journals_;
    Notify wake_;
    std::mutex save_lock_;
    Sealer sealer_;
    ManagerParts parts_;
    // Why this run writes no state file, when it does not.
    std::optional<std::string> saves_off_;
};

// The page's view of one item, stamped with revision `rev`. Its links carry no user name or
// password: the page shows them, copies them and may keep them in its history; the job alone
// gets them whole.
ItemView item_view(const Item& item, std::uint64_t rev);
// `link` without the user name and password it may carry (as the page is shown it); a link
// that does not parse is given back as it is.
std::string link_for_page(const std::string& link);

inline constexpr std::string_view NOT_FULL_PATH = "the download folder must be a full path";
// Why downloads cannot go to `dir`, or nothing: it must be a full path, its name must hold no
// NUL (the system would take the name as ending there) and must be UTF-8 text (the state file
// and the page hold it as text).
Result<void> check_download_dir(const std::filesystem::path& dir);

// True when `name`, with ASCII letters lower-cased, is cookie, authorization or proxy-authorization.
bool is_sensitive_header(std::string_view name);

// True when the two paths have the same components (repeated separators, "." parts and a
// trailing separator do not count; ".." does).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The sealed form's plain text: [["name","value"],...] without blanks.
std::string sensitive_headers_text(const std::vector<HeaderPair>& headers);
// Reads that text back (white space around it allowed); none when it is not such a list.
std::optional<std::vector<HeaderPair>> parse_sensitive_headers_text(std::string_view text);

}  // namespace wendaro
