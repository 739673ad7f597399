// The window host's toolkit-neutral half: everything that passes between the page and the
// program apart from the toolkit's own calls, which the backend (`PageBackend`) makes.
//
// Calls: the page posts the text {"cmd": NAME, "args": {...}} and its promise resolves with an
// envelope, {"ok": RESULT} or {"err": "TEXT"}. Names beginning with "host:" are the host's own
// (host:listen subscribes the page to an event name, host:pick_folder opens the folder picker,
// host:frames_stalled says the page's frames have stopped coming, and starts the page anew,
// host:shown tells that the page's first frame with its list has been painted);
// every other name goes to the program's command callback, once calls are served. A name the
// program does not know is refused with "Command NAME not found".
// Events: emitted from any thread, queued in order, and handed to the page as the JSON text of
// [[name, payload], ...], only for names the current document subscribed to. At most one batch
// is inside the page at a time and calls into the page start at least EVENT_CALL_GAP apart:
// events that come meanwhile wait for the next call, so a steady stream costs the page a call
// per gap rather than one per event, while an event after a quiet spell goes at once.
// Files: a request inside the page's origin (PAGE_ORIGIN) is answered by the program's serve
// callback; anything else is a 404.
//
// Threads: the UI thread for every member of PageLink and every PageBackend call but `post`;
// HostEvents::emit and PageBackend::post from any thread.
// Ownership: the backend owns the link and outlives it and every holder of its event sink (the
// host lives until the process ends). The sink is shared with whoever emits; once the page is
// gone, events are dropped.
#pragma once

#include "app/page_values.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

// The page's files are served under PAGE_ORIGIN, of a scheme of the program's own.
inline constexpr std::string_view PAGE_SCHEME = "wendaro";
inline constexpr std::string_view PAGE_ORIGIN = "wendaro://app/";
static_assert(PAGE_ORIGIN.starts_with(PAGE_SCHEME) && PAGE_ORIGIN.substr(PAGE_SCHEME.size()) == "://app/");

inline constexpr std::chrono::milliseconds EVENT_CALL_GAP{40};
// At most this many events go into one call, so that a burst does not hold the UI thread (and
// the page) for one huge batch.
inline constexpr std::size_t EVENT_BATCH_LIMIT = 1000;

struct HostCallbacks {
    // Serves one path of the page's origin (leading "/" kept; "/" alone means the page).
    std::function<ServedFile(std::string_view path)> serve;
    // One application command; nothing when the name is not one of the application's.
    std::function<std::optional<CommandAnswer>(std::string_view name, const json::Value& args)> command;
};

// Events for the page, from any thread: (name, payload JSON text) pairs, delivered in the
// order of `emit`.
class HostEvents {
public:
    virtual ~HostEvents() = default;
    virtual void emit(std::string name, std::string payload_json) = 0;
};

// {"ok":RESULT} and {"err":"TEXT"}.
std::string ok_envelope(std::string_view result_json);
std::string err_envelope(std::string_view text);

// "Command NAME not found".
std::string not_found_text(std::string_view name);

bool in_page_origin(std::string_view uri);

// One page call's answer channel, made by the backend for each message; sent at most once.
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void send(const std::string& envelope) = 0;
};

// What the toolkit does for the link.
class PageBackend {
public:
    virtual ~PageBackend() = default;
    // Any thread: runs `job` once on the UI thread, soon.
    virtual void post(std::function<void()> job) = 0;
    // Runs `job` once on the UI thread after `delay`.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
    // Hands the page one batch of events; `taken` runs on the UI thread once the page has
    // returned from it, or failed to take it (that batch is then lost; the next goes on).
    virtual void call_page(std::string batch, std::function<void()> taken) = 0;
    // Opens the folder picker at `start` (empty: the toolkit's choice); `picked` runs once with
    // the chosen folder's path, or with nothing when the picker was closed without a choice.
    virtual void pick_folder(std::string start, std::function<void(std::optional<std::string> folder)> picked) = 0;
    // Ends the page's web process and loads the start page in a new one: the way out for a
    // page whose frames have stopped for good.
    virtual void restart_page() = 0;
};

class EventQueue;

class PageLink {
public:
    PageLink(PageBackend& backend, const Clock& clock);
    ~PageLink();
    PageLink(const PageLink&) = delete;
    PageLink& operator=(const PageLink&) = delete;

    void set_callbacks(HostCallbacks callbacks);

    // The answer to a request of `uri`, whose path is `path` (empty for the origin itself).
    ServedFile file(std::string_view uri, std::string_view path) const;

    // One message from the page and its answer channel. Application calls that come before
    // `serve_calls` wait for it, in order. A lone surrogate in the message (the page's strings
    // need not be Unicode text) stays a fault of the value that holds it (json::first_fault).
    void take_message(std::string_view text, std::unique_ptr<PageReply> reply);
    // From now on application calls are answered, the waiting ones first.
    void serve_calls();

    // A new document is committed: it has subscribed to nothing yet.
    void page_loading();
    // The page is gone for good: events are dropped from now on.
    void page_gone();

    std::shared_ptr<HostEvents> events() const;

private:
    struct Call {
        std::string name;
        json::Value args;
        std::unique_ptr<PageReply> reply;
    };

    void run_command(const Call& call);
    void host_command(const std::string& name, const json::Value& args, std::unique_ptr<PageReply> reply);
    void pick_folder(std::string start, std::unique_ptr<PageReply> reply);
    void deliver(std::vector<std::pair<std::string, std::string>> batch);

    PageBackend& backend_;
    std::shared_ptr<EventQueue> events_;
    HostCallbacks callbacks_;
    bool serving_ = false;
    bool gone_ = false;
    std::vector<Call> waiting_;
    std::set<std::string, std::less<>> subscribed_;
    std::uint64_t listener_ids_ = 0;
};

}  // namespace wendaro
