// The window host's GTK 3 and WebKitGTK half: the toolkit calls that the page link
// (page_link.hpp) needs, and the window, the web view and the page's scheme themselves.
#include "app/glib_ptr.hpp"
#include "app/host/host.hpp"
#include "app/host/icons.hpp"
#include "app/host/page_link.hpp"
#include "app/host/test_hooks.hpp"
#include "platform/base/version.hpp"
#include "platform/os/descriptors.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wendaro {
namespace {

using Job = std::function<void()>;

// Starting a web process takes a few descriptors (its sockets, its shared memory): a restart
// waits until this many are free, looking again every RESTART_RETRY.
constexpr std::uint64_t RESTART_HEADROOM = 64;
constexpr std::chrono::milliseconds RESTART_RETRY{1000};

gboolean run_job(gpointer job) {
    (*static_cast<Job*>(job))();
    return G_SOURCE_REMOVE;
}
void delete_job(gpointer job) { delete static_cast<Job*>(job); }

// A page call's answer channel and the script context its message came in, which makes the
// reply's value. (A context of our own would start a second script engine in this process,
// which stops the web view from loading.)
class WebKitReply final : public PageReply {
public:
    WebKitReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

    void send(const std::string& envelope) override {
        if (!reply_) return;
        GPtr<JSCValue> text(jsc_value_new_string(context_.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(reply_.get(), text.get());
        reply_.reset();
    }

private:
    GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
    GPtr<JSCContext> context_;
};

class GtkHost final : public Host, PageBackend {
public:
    explicit GtkHost(const HostOptions& options)
        : automation_(options.automation), ui_(g_main_context_default()), link_(*this, system_clock()) {
        const std::string data = options.web_data_dir.string();
        const std::string cache = (options.web_data_dir / "cache").string();
        GPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
        // One page that never navigates, so the back-forward cache stays empty; the memory cache
        // is kept, without which the document's preload scan and its parser each fetch every
        // file (the page's script, style sheet and fonts were asked for twice at start).
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        webkit_web_context_register_uri_scheme(
            context_.get(), PAGE_SCHEME.data(),
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->answer(request); }, this,
            nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME.data());
        if (automation_) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
        }
        decode_icons();
    }

    Result<void> create_window(const WindowConfig& window, HostCallbacks callbacks) override {
        link_.set_callbacks(std::move(callbacks));

        GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        g_signal_connect(content.get(), "script-message-with-reply-received::wendaro", G_CALLBACK(on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "wendaro", nullptr))
            return Error{"the page's message handler could not be registered"};

        GPtr<WebKitSettings> web_settings(
            webkit_settings_new_with_settings("enable-javascript", TRUE, "enable-developer-extras",
                                              automation_ ? TRUE : FALSE, "javascript-can-open-windows-automatically",
                                              FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr));

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content.get(), "settings", web_settings.get(),
                                             "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));

        const GdkRGBA background{window.background.red / 255.0, window.background.green / 255.0,
                                 window.background.blue / 255.0, window.background.alpha / 255.0};
        webkit_web_view_set_background_color(view_, &background);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        // Loading starts the web process: the sooner, the sooner the page is up, so it goes
        // before the window is made rather than after.
        start_uri_ = std::string(PAGE_ORIGIN) + std::string(window.start_page);
        webkit_web_view_load_uri(view_, start_uri_.c_str());

        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_set_name(GTK_WIDGET(window_), std::string(window.label).c_str());
        gtk_window_set_title(window_, std::string(window.title).c_str());
        gtk_window_set_default_size(window_, window.width, window.height);
        GdkGeometry hints{};
        hints.min_width = window.min_width;
        hints.min_height = window.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_window_background(window.background);
        icon_name_ = std::string(window.icon_name);
        if (icons_decoded_) set_window_icon();

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);

        // The keyboard goes to the page from the start: what is typed before a first click lands
        // in the page's focused field.
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        gtk_widget_show_all(GTK_WIDGET(window_));
        // The first page call makes this process start its script engine to read the call's
        // value, which holds up every call and page file behind it; starting it while the web
        // process launches, and the UI thread has nothing else to do, takes that off the page's
        // start. The context is let go at once: replies are made in the call's own context.
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer) -> gboolean {
                GPtr<JSCContext> warm(jsc_context_new());
                GPtr<JSCValue> value(jsc_value_new_string(warm.get(), ""));
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
        return {};
    }

    void serve_calls() override { link_.serve_calls(); }

    std::shared_ptr<HostEvents> events() override { return link_.events(); }

    void present() override {
        test_log("present");
        if (!window_) return;
        gtk_window_deiconify(window_);
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    }

    int run() override {
        if (window_) gtk_main();
        return 0;
    }

private:
    // --- what the page link asks of the toolkit -------------------------------------------

    void post(std::function<void()> job) override {
        g_main_context_invoke_full(ui_, G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)), delete_job);
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> job) override {
        GPtr<GSource, g_source_unref> timer(g_timeout_source_new(static_cast<guint>(delay.count())));
        g_source_set_callback(timer.get(), run_job, new Job(std::move(job)), delete_job);
        g_source_attach(timer.get(), ui_);
    }

    void call_page(std::string batch, std::function<void()> taken) override {
        if (!view_) {
            taken();
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
        webkit_web_view_call_async_javascript_function(
            view_, "return window.__wendaroEvents(batch);", -1, g_variant_builder_end(&builder), nullptr, nullptr,
            nullptr,
            [](GObject* view, GAsyncResult* result, gpointer job) {
                std::unique_ptr<Job> taken(static_cast<Job*>(job));
                GError* failed = nullptr;
                GPtr<JSCValue> value(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &failed));
                GPtr<GError, g_error_free> error(failed);
                (*taken)();
            },
            new Job(std::move(taken)));
    }

    // The web process paints a frame only after this process has taken the one before, and
    // WebKit gives no way to start it painting again once a frame is lost (this process, out of
    // descriptors, could not receive the frame's shared memory): a new web process is the way.
    void restart_page() override {
        if (!view_ || restart_pending_) return;
        const auto left = descriptors_left();
        if (!left || *left < RESTART_HEADROOM) {
            restart_pending_ = true;
            post_after(RESTART_RETRY, [this] {
                restart_pending_ = false;
                restart_page();
            });
            return;
        }
        test_log("page restarted");
        webkit_web_view_terminate_web_process(view_);
        webkit_web_view_load_uri(view_, start_uri_.c_str());
    }

    using Picked = std::function<void(std::optional<std::string>)>;

    void pick_folder(std::string start, Picked picked) override {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
        // The answer lives as long as the handler, which goes with the dialog.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(on_folder_picked), new Picked(std::move(picked)),
            [](gpointer answer, GClosure*) { delete static_cast<Picked*>(answer); }, GConnectFlags{});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static void on_folder_picked(GtkNativeDialog* dialog, gint response, gpointer answer) {
        // The dialog's own reference, given up once it has answered.
        GPtr<GtkNativeDialog> done(dialog);
        std::optional<std::string> folder;
        if (response == GTK_RESPONSE_ACCEPT) {
            GPtr<gchar, g_free> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
            if (path) folder = path.get();
        }
        (*static_cast<Picked*>(answer))(std::move(folder));
    }

    // --- page files -----------------------------------------------------------------------

    void answer(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const ServedFile file = link_.file(webkit_uri_scheme_request_get_uri(request), path ? path : "");
        GPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(file.body.data(), file.body.size()));
        GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file.body.size())));
        // No reason phrase of our own: WebKit gives each status its standard one.
        webkit_uri_scheme_response_set_status(response.get(), file.status, nullptr);
        if (!file.content_type.empty())
            webkit_uri_scheme_response_set_content_type(response.get(), file.content_type.c_str());
        GPtr<SoupMessageHeaders, soup_message_headers_unref> headers(
            soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
        soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
        if (!file.csp.empty()) soup_message_headers_append(headers.get(), "Content-Security-Policy", file.csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // --- navigation -----------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            if (uri && in_page_origin(uri)) return FALSE;  // WebKit's default: use
            test_log(std::string("refused navigation ") + (uri ? uri : ""));
        } else {
            test_log(std::string("refused window ") + (uri ? uri : ""));
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHost*>(self)->link_.page_loading();
        if (event == WEBKIT_LOAD_FINISHED) test_log("page loaded");
    }

    // --- page calls -----------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        std::string text;
        if (jsc_value_is_string(value)) {
            GPtr<gchar, g_free> chars(jsc_value_to_string(value));
            text = chars.get();
        }
        static_cast<GtkHost*>(self)->link_.take_message(
            text, std::make_unique<WebKitReply>(reply, jsc_value_get_context(value)));
        return TRUE;
    }

    // --- window ---------------------------------------------------------------------------

    void set_window_background(Rgba colour) {
        char css[64];
        g_snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.red, colour.green,
                   colour.blue);
        GPtr<GtkCssProvider> provider(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                       GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    // The icons' images are decoded on a worker thread (the first decode loads the image
    // loaders, which would hold up the UI thread while the web process launches) and set on the
    // window, on the UI thread, once both are there.
    void decode_icons() {
        GPtr<GTask> task(g_task_new(nullptr, nullptr, on_icons_decoded, this));
        g_task_run_in_thread(task.get(), [](GTask* done, gpointer, gpointer, GCancellable*) {
            auto* icons = new std::vector<GPtr<GdkPixbuf>>;
            for (auto png : window_icon_pngs()) {
                // The PNG loader by name: finding one by sniffing the data would read the system's
                // MIME database, whose 150 KB cache then stays mapped for the program's life.
                GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
                if (!loader) break;
                const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
                if (gdk_pixbuf_loader_close(loader.get(), nullptr) && written)
                    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                        icons->emplace_back(GDK_PIXBUF(g_object_ref(pixbuf)));
            }
            g_task_return_pointer(done, icons,
                                  [](gpointer icons) { delete static_cast<std::vector<GPtr<GdkPixbuf>>*>(icons); });
        });
    }

    static void on_icons_decoded(GObject*, GAsyncResult* result, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        std::unique_ptr<std::vector<GPtr<GdkPixbuf>>> icons(
            static_cast<std::vector<GPtr<GdkPixbuf>>*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
        if (icons) host->icons_ = std::move(*icons);
        host->icons_decoded_ = true;
        if (host->window_) host->set_window_icon();
    }

    void set_window_icon() {
        if (icons_.empty()) {
            if (!icon_name_.empty()) gtk_window_set_icon_name(window_, icon_name_.c_str());
            return;
        }
        GPtr<GList, g_list_free> list;
        for (auto it = icons_.rbegin(); it != icons_.rend(); ++it)
            list.reset(g_list_prepend(list.release(), it->get()));
        gtk_window_set_icon_list(window_, list.get());
        icons_.clear();
    }

    static gboolean on_view_close(WebKitWebView*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        if (host->window_) gtk_widget_destroy(GTK_WIDGET(host->window_));
        return TRUE;
    }

    static void on_window_destroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->window_ = nullptr;
        host->view_ = nullptr;
        host->link_.page_gone();
        gtk_main_quit();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        GPtr<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
        webkit_application_info_set_name(info.get(), "wendaro");
        webkit_application_info_set_version(info.get(), app_version_major, app_version_minor, app_version_patch);
        webkit_automation_session_set_application_info(session, info.get());
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
        test_log("automation started");
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<GtkHost*>(self)->view_;
    }

    bool automation_;
    GMainContext* ui_;
    PageLink link_;
    GPtr<WebKitWebContext> context_;
    WebKitWebView* view_ = nullptr;  // the window's child; gone with the window
    std::string start_uri_;
    bool restart_pending_ = false;        // a restart waits for free descriptors
    GtkWindow* window_ = nullptr;         // a toplevel, owned by GTK until destroyed
    std::vector<GPtr<GdkPixbuf>> icons_;  // decoded, until they are set on the window
    bool icons_decoded_ = false;
    std::string icon_name_;
};

}  // namespace

void prepare_host_environment() {
    // WebKit reads "0" as "GPU buffers on"; anything else, "1" included, as off.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (std::string_view(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) != "0") {
        g_setenv("GDK_GL", "disable", FALSE);
        // Unless a render node is named, WebKit starts EGL in this process only to find one for
        // the web process, which opens it only for GPU buffers: name none.
        g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
    }
}

Result<std::unique_ptr<Host>> Host::create(const HostOptions& options) {
    return std::unique_ptr<Host>(new GtkHost(options));
}

}  // namespace wendaro
