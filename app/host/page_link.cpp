/*
 * Turns each page message into a call, answers the "host:" names itself and hands the others to
 * the program's command callback, holding them until `serve_calls`; every answer goes back as an
 * ok or err envelope. Events take a separate path. `emit` queues them under a mutex and posts one
 * drain. `drain` runs on the UI thread, paces batches by EVENT_CALL_GAP and hands each to
 * `PageLink::deliver`, which keeps only subscribed names and calls the page. The page's `taken`
 * callback drains again, so the cycle repeats until the queue is empty.
 */
#include "app/host/page_link.hpp"

#include "app/host/test_hooks.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace wendaro {

using Batch = std::vector<std::pair<std::string, std::string>>;

// The one queue between the emitters and the UI thread. `scheduled_` is set from the first emit
// after an idle moment until the UI thread finds the queue empty again, so at most one drain is
// pending and at most one batch is inside the page at a time.
class EventQueue final : public HostEvents, public std::enable_shared_from_this<EventQueue> {
public:
    using Deliver = std::function<void(Batch)>;

    EventQueue(PageBackend& backend, const Clock& clock, Deliver deliver)
        : backend_(backend), clock_(clock), deliver_(std::move(deliver)) {}

    void emit(std::string name, std::string payload_json) override {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(name), std::move(payload_json));
            // Only the emit that finds `scheduled_` false posts a drain. If three events come at
            // once, the first posts and the other two only join the queue.
            wake = !std::exchange(scheduled_, true);
        }
        if (wake) backend_.post(drain_job());
    }

    // UI thread: hands the next batch over (or, within the gap after the last call, waits for
    // its end), or ends the busy period when nothing waits. The batch's receiver calls `drain`
    // again once the page has taken it.
    void drain() {
        Batch batch;
        std::optional<std::chrono::milliseconds> wait;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                scheduled_ = false;
                return;
            }
            const Instant now = clock_.now();
            if (now < next_call_) {
                // Rounding up keeps the retried drain from landing before `next_call_`. For
                // example, 12.3 ms left waits 13 ms rather than 12.
                wait = std::chrono::ceil<std::chrono::milliseconds>(next_call_ - now);
            } else {
                // The gap counts from when this batch is handed over, so the next call into the
                // page starts at least 40 ms later.
                next_call_ = now + EVENT_CALL_GAP;
                // With 2500 events queued, 1000 go now, 1000 one gap later and the last 500 after
                // another gap.
                const std::size_t n = std::min(queue_.size(), EVENT_BATCH_LIMIT);
                batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
                queue_.erase(queue_.begin(), queue_.begin() + n);
            }
        }
        // `scheduled_` stays true while waiting or delivering, so emits in the meantime post no
        // second drain.
        if (wait) {
            backend_.post_after(*wait, drain_job());
        } else if (deliver_) {
            deliver_(std::move(batch));
        } else {
            // With no receiver the batch is dropped. Since `next_call_` was already advanced, this
            // drain then defers to `post_after` instead of recursing deeply.
            drain();
        }
    }

    // UI thread: the receiver is gone; whatever comes is dropped.
    void close() { deliver_ = nullptr; }

private:
    // Keeps the queue alive while the drain is pending.
    std::function<void()> drain_job() {
        // `shared_from_this` needs the queue to be owned by a shared_ptr, which the PageLink
        // constructor's make_shared provides.
        return [self = shared_from_this()] { self->drain(); };
    }

    PageBackend& backend_;
    const Clock& clock_;
    // It captures the PageLink's `this`. `close`, called from ~PageLink, clears it so pending
    // drain jobs never reach a destroyed link.
    Deliver deliver_;  // UI thread
    Instant next_call_{};
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;
    // Guarded by `mutex_`, like `queue_`.
    bool scheduled_ = false;
};

// `result_json` is pasted verbatim and must already be JSON. For example, "null" gives
// {"ok":null}.
std::string ok_envelope(std::string_view result_json) {
    std::string out = "{\"ok\":";
    out += result_json;
    out += '}';
    return out;
}

std::string err_envelope(std::string_view text) {
    std::string out = "{\"err\":";
    json::append_string(out, text);
    out += '}';
    return out;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool in_page_origin(std::string_view uri) { return uri.starts_with(PAGE_ORIGIN); }

PageLink::PageLink(PageBackend& backend, const Clock& clock)
    : backend_(backend),
      events_(std::make_shared<EventQueue>(backend, clock, [this](Batch batch) { deliver(std::move(batch)); })) {}

PageLink::~PageLink() { events_->close(); }

void PageLink::set_callbacks(HostCallbacks callbacks) { callbacks_ = std::move(callbacks); }

ServedFile PageLink::file(std::string_view uri, std::string_view path) const {
    // A request outside the origin, or one made with no serve callback set, gets a default
    // ServedFile.
    if (!in_page_origin(uri) || !callbacks_.serve) return {};
    return callbacks_.serve(path.empty() ? "/" : path);
}

void PageLink::take_message(std::string_view text, std::unique_ptr<PageReply> reply) {
    // A string of the page that is not Unicode text fails only the argument that holds it.
    auto parsed = json::parse(text, json::ParseOptions{.mark_lone_surrogates = true});
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    // Refuses anything but an object whose "cmd" is a string.
    if (!parsed || parsed->kind != json::Kind::object || !cmd || cmd->kind != json::Kind::string) {
        reply->send(err_envelope("the call is not a {cmd, args} object"));
        return;
    }
    Call call{cmd->text, {}, std::move(reply)};
    call.args.kind = json::Kind::object;
    // A missing or null "args" leaves an empty object. Any other value is copied as is, whatever
    // its kind.
    if (const json::Value* args = parsed->find("args"); args && !args->is_null()) call.args = *args;
    test_log("call " + call.name);

    // Host calls skip the serving check, so host:listen works before set-up ends.
    if (call.name.starts_with("host:")) {
        host_command(call.name, call.args, std::move(call.reply));
    } else if (!serving_) {
        // Waiting calls keep their arrival order.
        waiting_.push_back(std::move(call));
    } else {
        run_command(call);
    }
}

void PageLink::serve_calls() {
    serving_ = true;
    // `serving_` is set first, so while the waiting ones run, any new call goes straight to
    // `run_command`.
    auto waiting = std::exchange(waiting_, {});
    for (const auto& call : waiting) run_command(call);
}

void PageLink::run_command(const Call& call) {
    std::optional<CommandAnswer> answer;
    // A missing command callback is answered like an unknown name.
    if (callbacks_.command) answer = callbacks_.command(call.name, call.args);
    test_log("answered " + call.name);
    if (!answer) {
        call.reply->send(err_envelope(not_found_text(call.name)));
    } else if (answer->ok) {
        call.reply->send(ok_envelope(answer->text));
    } else {
        call.reply->send(err_envelope(answer->text));
    }
}

void PageLink::host_command(const std::string& name, const json::Value& args, std::unique_ptr<PageReply> reply) {
    if (name == "host:listen") {
        const json::Value* event = args.find("event");
        if (!event || event->kind != json::Kind::string) {
            reply->send(err_envelope("invalid args `event` for command `listen`: expected a string"));
            return;
        }
        // The set makes a repeated listen one entry, but each listen still gets a new id (1, 2,
        // ...). `page_loading` does not reset the count.
        subscribed_.insert(event->text);
        reply->send(ok_envelope(std::to_string(++listener_ids_)));
    } else if (name == "host:frames_stalled") {
        reply->send(ok_envelope("null"));
        // The reply is sent before the restart ends the page that waits for it.
        backend_.restart_page();
    } else if (name == "host:shown") {
        // The page's first frame with its list has been painted (the start-up benchmark's mark).
        test_log("list shown");
        reply->send(ok_envelope("null"));
    } else if (name == "host:pick_folder") {
        const json::Value* start = args.find("defaultPath");
        // A missing or non-string "defaultPath" becomes "", which leaves the start folder to the
        // toolkit.
        pick_folder(start && start->kind == json::Kind::string ? start->text : "", std::move(reply));
    } else {
        reply->send(err_envelope("host command " + name + " is not allowed"));
    }
}

void PageLink::pick_folder(std::string start, std::unique_ptr<PageReply> reply) {
    // std::function needs a copyable callable, and a lambda holding a unique_ptr would be
    // move-only, hence the shared_ptr.
    auto answer = [reply = std::shared_ptr<PageReply>(std::move(reply))](std::optional<std::string> folder) {
        if (!folder) {
            reply->send(ok_envelope("null"));
        } else if (!json::is_valid_utf8(*folder)) {
            reply->send(err_envelope("the chosen folder's name is not valid UTF-8"));
        } else {
            std::string path;
            json::append_string(path, *folder);
            reply->send(ok_envelope(path));
        }
    };
    if (auto picked = test_picked_folder()) {
        test_log("folder picker answered " + *picked);
        // In tests an empty answer stands for a closed picker, which replies null.
        answer(picked->empty() ? std::nullopt : std::move(picked));
        return;
    }
    test_log("folder picker open");
    backend_.pick_folder(std::move(start), std::move(answer));
}

void PageLink::page_loading() { subscribed_.clear(); }

void PageLink::page_gone() {
    // `gone_` is never cleared, not even by `page_loading`.
    gone_ = true;
    subscribed_.clear();
}

std::shared_ptr<HostEvents> PageLink::events() const { return events_; }

void PageLink::deliver(Batch batch) {
    std::string text = "[";
    for (const auto& [name, payload] : batch) {
        // Filtering happens at delivery, so an event queued before its host:listen still goes out
        // if the subscription exists by then.
        if (gone_ || !subscribed_.contains(name)) continue;
        if (text.size() > 1) text += ',';
        text += '[';
        json::append_string(text, name);
        text += ',';
        text += payload;
        text += ']';
    }
    // When every event was filtered out, for example three unsubscribed names leaving "[", the
    // page is not called and the queue drains on.
    if (text.size() == 1) {
        events_->drain();
        return;
    }
    text += ']';
    // The callback holds its own reference to the queue, and each batch the page takes triggers
    // the next drain.
    backend_.call_page(std::move(text), [events = events_] { events->drain(); });
}

}  // namespace wendaro
