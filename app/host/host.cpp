/*
 * Hosts the app's page in one GTK window holding one WebKit web view, serving its files from the
 * custom scheme through `callbacks_.serve` and allowing navigation only inside that origin. Page
 * calls arrive as JSON `{cmd, args}` strings on the "wendaro" message handler: `host:` commands
 * are answered here, and the others wait until `serve_calls` and then go to `callbacks_.command`,
 * each answered with an `{"ok":…}` or `{"err":…}` envelope. Events emitted from any thread pass
 * through `EventQueue` to the UI thread and reach `window.__wendaroEvents` in spaced, capped
 * batches, keeping only names the page has listened for. Calls go `Host::create`, `create_window`,
 * `serve_calls`, `run`; `prepare_host_environment` only matters if it runs before WebKit reads the
 * environment.
 */
#include "app/host/host.hpp"

#include "app/host/icons.hpp"
#include "app/host/test_hooks.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace wendaro {
namespace {

// Registered with both the web context and its security manager; page requests under it reach
// `answer`.
constexpr std::string_view scheme = "wendaro";
constexpr std::string_view origin_prefix = "wendaro://app/";
constexpr std::string_view page_uri = "wendaro://app/index.html";
// At most this many events go into one call into the page, so that a burst does not hold the
// UI thread (and the page) for one huge batch.
constexpr std::size_t max_batch = 1000;
// Calls into the page start at least this far apart: events that come meanwhile wait and go
// in the next call. A steady stream (each running download reports four times a second) then
// costs the page a call every gap rather than one per event; an event after a quiet spell
// still goes at once.
constexpr std::chrono::milliseconds delivery_gap{40};

// `payload` is already JSON text and is spliced into the batch verbatim by `deliver`.
struct Event {
    std::string name;
    std::string payload;
};

// The one queue between the emitters and the UI thread. `scheduled` is set from the first
// emit after an idle moment until the UI thread finds the queue empty again, so at most one
// drain is pending and at most one batch is inside the page at a time.
class EventQueue final : public HostEvents, public std::enable_shared_from_this<EventQueue> {
public:
    using Deliver = std::function<void(std::vector<Event>)>;

    // Drains run in this context; the host passes the default main context, where GTK runs.
    explicit EventQueue(GMainContext* ui) : ui_(ui) {}

    // Any thread. `exchange` returns the old flag and sets it, so only the emit that finds it
    // false wakes the UI thread. Three emits before a drain: the first invokes, the other two just
    // append. The invoke sits outside the lock because GLib runs the function at once when the
    // calling thread owns the context, and `drain` would then block on `mutex_`.
    void emit(std::string name, std::string payload_json) override {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({std::move(name), std::move(payload_json)});
            wake = !std::exchange(scheduled_, true);
        }
        if (wake) g_main_context_invoke_full(ui_, G_PRIORITY_DEFAULT, run_drain, hold(), release);
    }

    // UI thread. `deliver` gets each batch and calls `drain` again once the page has taken it.
    void set_deliver(Deliver deliver) { deliver_ = std::move(deliver); }

    // UI thread: hands the next batch over (or, within the gap after the last one, sets a
    // timer for the end of the gap), or ends the busy period when nothing waits.
    void drain() {
        std::vector<Event> batch;
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            // Clearing the flag under the same lock as the emptiness check means a racing emit
            // either lands before the check or sees the flag false and wakes a new drain.
            if (queue_.empty()) {
                scheduled_ = false;
                return;
            }
            if (now < next_call_) {
                // Rounded up so the timer never fires inside the gap. If the last call was 25 ms
                // ago, this sets a 15 ms timer; `scheduled_` stays set, so emits meanwhile
                // schedule nothing.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(next_call_ - now).count();
                GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
                g_source_set_callback(timer, run_drain, hold(), release);
                g_source_attach(timer, ui_);
                g_source_unref(timer);
                return;
            }
            // The gap counts from handing the batch over, not from the page finishing with it.
            next_call_ = now + delivery_gap;
            // With 2500 queued, 1000 go now; the rest go in later drains once the page has taken
            // this batch, at least 40 ms apart.
            std::size_t n = std::min(queue_.size(), max_batch);
            batch.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // Runs outside the lock so emitters are not held while the page works.
        if (deliver_) {
            deliver_(std::move(batch));
        } else {
            // With no deliver set yet, the batch is dropped; the repeat call finds the gap just
            // started and sets a timer for the rest.
            drain();
        }
    }

private:
    // A reference that keeps the queue alive while a drain is pending in the UI loop.
    gpointer hold() { return new std::shared_ptr<EventQueue>(shared_from_this()); }
    // Destroy notify for each invoke or timer, freeing the reference made by `hold`.
    static void release(gpointer held) { delete static_cast<std::shared_ptr<EventQueue>*>(held); }
    static gboolean run_drain(gpointer held) {
        (*static_cast<std::shared_ptr<EventQueue>*>(held))->drain();
        // Each wake-up fires once; any further scheduling is `drain`'s own decision.
        return G_SOURCE_REMOVE;
    }

    GMainContext* ui_;
    // Starts at the clock's epoch, so the first drain never waits.
    std::chrono::steady_clock::time_point next_call_{};
    Deliver deliver_;
    std::mutex mutex_;
    std::deque<Event> queue_;
    bool scheduled_ = false;
};

// A page call's answer channel and the script context its message came in, which makes the
// reply's value. (A context of our own would start a second script engine in this process,
// which stops the web view from loading.)
class Reply {
public:
    // Takes its own references to both, so a Reply can outlive the message signal, as waiting
    // calls and the folder picker need.
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The moved-from Reply is left with nulls, so its destructor releases nothing.
    Reply(Reply&& other) noexcept
        : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
    }

    // Answers at most once: the first send drops the reply reference, so later sends do nothing.
    void send(const std::string& envelope) {
        if (!reply_) return;
        // The envelope goes back as a string value made in the message's own context; the page
        // receives text, not an object.
        JSCValue* text = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// A page call held until `serve_calls`; it owns its Reply, so the page's call stays open
// meanwhile.
struct PendingCall {
    std::string name;
    json::Value args;
    Reply reply;
};

// `result_json` must already be JSON text; it is inserted unchanged, so "42" becomes {"ok":42}.
std::string ok_envelope(std::string_view result_json) {
    std::string out = "{\"ok\":";
    out += result_json;
    out += '}';
    return out;
}

// Unlike `ok_envelope`, the text goes through `json::append_string`, so any message becomes a JSON
// string value.
std::string err_envelope(std::string_view text) {
    std::string out = "{\"err\":";
    json::append_string(out, text);
    out += '}';
    return out;
}

bool in_origin(std::string_view uri) { return uri.starts_with(origin_prefix); }

class GtkHost final : public Host {
public:
    // Page data lives in `web_data_dir` and its cache in the "cache" subfolder of it.
    explicit GtkHost(const HostOptions& options) : automation_(options.automation) {
        events_ = std::make_shared<EventQueue>(g_main_context_default());
        std::string data = options.web_data_dir.string();
        std::string cache = (options.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        // One page that never navigates: no back-forward or page cache to keep.
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // `this` is passed with no destroy notify, so the host must outlive the web context.
        webkit_web_context_register_uri_scheme(
            context_, scheme.data(),
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->answer(request); }, this,
            nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
        // Developer extras and the "is-controlled-by-automation" view flag in `create_window`
        // follow this same option.
        if (automation_) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
    }

    // The view is made before the window so loading can start early; the deliver hook is set only
    // after the view exists.
    Result<void> create_window(const HostWindowSettings& settings, HostCallbacks callbacks) override {
        callbacks_ = std::move(callbacks);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The "::wendaro" detail matches the handler name registered next; the null world name is
        // the default script world.
        g_signal_connect(content, "script-message-with-reply-received::wendaro", G_CALLBACK(on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "wendaro", nullptr)) {
            g_object_unref(content);
            return Error{"the page's message handler could not be registered"};
        }

        WebKitSettings* web_settings =
            webkit_settings_new_with_settings("enable-javascript", TRUE, "enable-developer-extras",
                                              automation_ ? TRUE : FALSE, "javascript-can-open-windows-automatically",
                                              FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content, "settings", web_settings, "is-controlled-by-automation",
                                             automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        g_object_unref(web_settings);

        // Splits 0xRRGGBB into fractions: 0x1e2030 gives about 0.118, 0.125 and 0.188.
        GdkRGBA background{((settings.background_rgb >> 16) & 0xff) / 255.0,
                           ((settings.background_rgb >> 8) & 0xff) / 255.0, (settings.background_rgb & 0xff) / 255.0,
                           1.0};
        webkit_web_view_set_background_color(view_, &background);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        // Loading starts the web process: the sooner, the sooner the page is up, so it goes
        // before the window is made rather than after.
        webkit_web_view_load_uri(view_, page_uri.data());

        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_set_name(GTK_WIDGET(window_), settings.label.c_str());
        gtk_window_set_title(window_, settings.title.c_str());
        gtk_window_set_default_size(window_, settings.width, settings.height);
        GdkGeometry hints{};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        // Only the minimum size is hinted; the null widget applies the hints to the window itself.
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_window_background(settings.background_rgb);
        set_window_icon(settings.icon_name);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);

        // Until this runs, `drain` drops batches, so events emitted earlier never reach the page.
        events_->set_deliver([this](std::vector<Event> batch) { deliver(std::move(batch)); });

        gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }

    // Calls held while not serving run now, in arrival order; later calls run as they arrive.
    // Moving the list out first leaves `waiting_` empty and defined before any command runs.
    void serve_calls() override {
        serving_ = true;
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& call : waiting) run_command(call.name, call.args, call.reply);
    }

    // Shared, so emitters keep the queue alive even while a drain is pending.
    std::shared_ptr<HostEvents> events() override { return events_; }

    // Does nothing before `create_window` or after the window is destroyed.
    void present() override {
        test_log("present");
        if (!window_) return;
        gtk_window_deiconify(window_);
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    }

    // Blocks in the GTK loop until `on_window_destroy` quits it; with no window it returns at
    // once.
    int run() override {
        if (window_) gtk_main();
        return exit_status_;
    }

private:
    // --- page files ---------------------------------------------------------------------

    void answer(WebKitURISchemeRequest* request) {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        HostFile file;
        // Requests outside the origin, or with no serve callback, get a default-constructed
        // HostFile. An empty path is asked for as "/".
        if (in_origin(uri) && callbacks_.serve) {
            std::string path = webkit_uri_scheme_request_get_path(request);
            if (path.empty()) path = "/";
            file = callbacks_.serve(path);
        }
        GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
        // Any status other than 200 gets the reason text "Not Found".
        webkit_uri_scheme_response_set_status(response, file.status, file.status == 200 ? "OK" : "Not Found");
        if (!file.content_type.empty())
            webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Nothing is cached, so every load of a file asks `serve` again.
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (!file.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", file.csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- navigation -----------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Navigation stays inside the origin, new windows are always refused, and every other
        // decision keeps WebKit's default.
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                // Only the origin passes; an https page, for one, is refused and logged.
                if (uri && in_origin(uri)) return FALSE;  // WebKit's default: use
                test_log(std::string("refused navigation ") + (uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // Refused whatever its URI, including one inside the origin.
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                test_log(std::string("refused window ") + (uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            default: return FALSE;
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // A new document has no listeners yet.
        if (event == WEBKIT_LOAD_COMMITTED) host->subscribed_.clear();
        if (event == WEBKIT_LOAD_FINISHED) test_log("page loaded");
    }

    // --- page calls -----------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<GtkHost*>(self)->take_message(value, reply);
        // TRUE tells WebKit the message is taken and answered through its reply, which the Reply
        // now holds.
        return TRUE;
    }

    void take_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
        Reply reply(message_reply, jsc_value_get_context(value));
        std::string text;
        // A message that is not a string is parsed as empty text.
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            text = s;
            g_free(s);
        }
        auto parsed = json::parse(text);
        const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
        if (!parsed || parsed->kind != json::Kind::object || !cmd || cmd->kind != json::Kind::string) {
            reply.send(err_envelope("the call is not a {cmd, args} object"));
            return;
        }
        const json::Value* found = parsed->find("args");
        json::Value args;
        args.kind = json::Kind::object;
        // Missing or null args become an empty object; any other value is kept whatever its kind,
        // so {"cmd":"x","args":null} runs with {}.
        if (found && !found->is_null()) args = *found;
        const std::string& name = cmd->text;
        test_log("call " + name);

        // `host:` commands are answered even before `serve_calls`; others wait until then.
        if (name.starts_with("host:")) {
            host_command(name, args, reply);
        } else if (!serving_) {
            waiting_.push_back({name, std::move(args), std::move(reply)});
        } else {
            run_command(name, args, reply);
        }
    }

    void run_command(const std::string& name, const json::Value& args, Reply& reply) {
        std::optional<HostAnswer> answer;
        // Without a command callback, or when it returns nothing, the page gets "not found"; an ok
        // answer's text must already be JSON.
        if (callbacks_.command) answer = callbacks_.command(name, args);
        test_log("answered " + name);
        if (!answer) {
            reply.send(err_envelope("Command " + name + " not found"));
        } else if (answer->ok) {
            reply.send(ok_envelope(answer->text));
        } else {
            reply.send(err_envelope(answer->text));
        }
    }

    void host_command(const std::string& name, const json::Value& args, Reply& reply) {
        if (name == "host:listen") {
            const json::Value* event = args.find("event");
            if (!event || event->kind != json::Kind::string) {
                reply.send(err_envelope("invalid args `event` for command `listen`: expected a string"));
                return;
            }
            // Subscribing is by name only: listening twice to one event keeps one entry, yet each
            // listen still gets the next id.
            subscribed_.insert(event->text);
            // Ids start at 1 and keep counting across reloads, since only `subscribed_` is
            // cleared.
            reply.send(ok_envelope(std::to_string(++listener_ids_)));
        } else if (name == "host:pick_folder") {
            const json::Value* start = args.find("defaultPath");
            // A defaultPath that is not a string is treated as absent.
            std::string folder = start && start->kind == json::Kind::string ? start->text : "";
            pick_folder(folder, std::move(reply));
        } else {
            reply.send(err_envelope("host command " + name + " is not allowed"));
        }
    }

    void pick_folder(const std::string& start, Reply reply) {
        // A test-supplied answer skips the dialog: an empty folder answers null, any other a JSON
        // string.
        if (auto picked = test_picked_folder()) {
            test_log("folder picker answered " + *picked);
            std::string result = "null";
            if (!picked->empty()) {
                result.clear();
                json::append_string(result, *picked);
            }
            reply.send(ok_envelope(result));
            return;
        }
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
        // The Reply moves to the heap, and the dialog reference from `gtk_file_chooser_native_new`
        // is kept; `on_folder_picked` frees both.
        g_signal_connect(dialog, "response", G_CALLBACK(on_folder_picked), new Reply(std::move(reply)));
        test_log("folder picker open");
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static void on_folder_picked(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* reply = static_cast<Reply*>(data);
        // Cancel, closing, or an accept with no filename all answer null.
        std::string envelope = ok_envelope("null");
        if (response == GTK_RESPONSE_ACCEPT) {
            char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (path && json::is_valid_utf8(path)) {
                std::string result;
                json::append_string(result, path);
                envelope = ok_envelope(result);
            } else if (path) {
                envelope = err_envelope("the chosen folder's name is not valid UTF-8");
            }
            g_free(path);
        }
        reply->send(envelope);
        delete reply;
        g_object_unref(dialog);
    }

    // --- events ---------------------------------------------------------------------------

    void deliver(std::vector<Event> batch) {
        std::string text = "[";
        for (const auto& event : batch) {
            // After the window is destroyed `view_` is null, so every event is dropped.
            if (!view_ || !subscribed_.contains(event.name)) continue;
            if (text.size() > 1) text += ',';
            text += '[';
            json::append_string(text, event.name);
            text += ',';
            text += event.payload;
            text += ']';
        }
        text += ']';
        // Only "[]" is this short; nothing to send, so drain at once instead of calling the page.
        if (text.size() == 2) {
            events_->drain();
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        // The batch reaches the function as a string argument named `batch`, which the page must
        // parse itself.
        g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_take_string(g_strdup(text.c_str())));
        webkit_web_view_call_async_javascript_function(
            view_, "return window.__wendaroEvents(batch);", -1, g_variant_builder_end(&builder), nullptr, nullptr,
            nullptr,
            [](GObject* view, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) g_object_unref(value);
                // A page that is not ready (or threw) loses this batch; the next one goes on.
                if (error) g_error_free(error);
                // Draining only after the page returns keeps one batch inside the page at a time.
                // The callback uses the raw host pointer, so the host must outlive the call.
                static_cast<GtkHost*>(self)->events_->drain();
            },
            this);
    }

    // --- window ---------------------------------------------------------------------------

    void set_window_background(std::uint32_t rgb) {
        char css[64];
        // Masked to 24 bits, so 0x1e2030 becomes "#1e2030"; the buffer easily fits the result.
        g_snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffff);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context keeps its own reference to the provider.
        g_object_unref(provider);
    }

    void set_window_icon(const std::string& icon_name) {
        GList* list = nullptr;
        // PNGs that fail to decode are skipped.
        for (auto png : window_icon_pngs()) {
            GInputStream* stream =
                g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
            if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))
                list = g_list_append(list, pixbuf);
            g_object_unref(stream);
        }
        // The themed name is used only if no PNG decoded; with an empty name too, the window gets
        // no icon.
        if (list) {
            gtk_window_set_icon_list(window_, list);
            g_list_free_full(list, g_object_unref);
        } else if (!icon_name.empty()) {
            gtk_window_set_icon_name(window_, icon_name.c_str());
        }
    }

    // Closing from the page destroys the whole window, which then quits the loop through
    // `on_window_destroy`.
    static gboolean on_view_close(WebKitWebView*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        if (host->window_) gtk_widget_destroy(GTK_WIDGET(host->window_));
        return TRUE;
    }

    static void on_window_destroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Nulling these makes `present`, `deliver` and automation stop touching destroyed widgets.
        host->window_ = nullptr;
        host->view_ = nullptr;
        gtk_main_quit();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "wendaro");
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // Automation sessions are always given the host's one view rather than new ones.
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
        test_log("automation started");
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
        // After the window is destroyed this is null.
        return static_cast<GtkHost*>(self)->view_;
    }

    bool automation_;
    std::shared_ptr<EventQueue> events_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    HostCallbacks callbacks_;
    // Set only by `serve_calls`; until then non-`host:` calls go to `waiting_`.
    bool serving_ = false;
    std::vector<PendingCall> waiting_;
    // The transparent comparator lets lookups use a string_view without building a string.
    std::set<std::string, std::less<>> subscribed_;
    std::uint64_t listener_ids_ = 0;
    int exit_status_ = 0;
};

}  // namespace

void prepare_host_environment() {
    // WebKit reads "0" as "GPU buffers on"; anything else, "1" included, as off.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Because of FALSE above, a value set by the user stays; only "0" keeps GPU buffers and GL,
    // otherwise the two lines below apply, again without overriding values already set.
    if (std::string_view(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) != "0") {
        g_setenv("GDK_GL", "disable", FALSE);
        // Unless a render node is named, WebKit starts EGL in this process only to find one for
        // the web process, which opens it only for GPU buffers: name none.
        g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
    }
}

Result<std::unique_ptr<Host>> Host::create(const HostOptions& options) {
    // Only builds the web context; the window and page come from `create_window`.
    return std::unique_ptr<Host>(new GtkHost(options));
}

}  // namespace wendaro
