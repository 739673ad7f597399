/* The floor of the window benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to show a
 * page. One window of the program's size with one web view, in the environment the program
 * gives itself (no GL in this process, no DMABUF renderer), loads a one-line page from a scheme
 * of its own; when the page has seen two animation frames it posts a message, and this program
 * appends "<unix milliseconds> floor shown" to the file named by its first argument.
 *
 * With PAGE_DIR it shows that folder's index.html instead, and the files it loads from there
 * (their paths below the folder; the scheme allows CORS, as the program's does); that page
 * posts 'shown' itself. The benchmark serves the program's first screen this way, as a static
 * page with the program's style sheet and fonts and none of its script.
 *
 * Build: cc -O2 floor.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
 * Usage: floor LOG_FILE [DATA_DIR [PAGE_DIR]]  (DATA_DIR: the web view's data folder, else a
 *        temporary one) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

static const char page[] =
    "<!DOCTYPE html><body style=\"background:#0b0b0d\"><script>requestAnimationFrame(() => "
    "requestAnimationFrame(() => webkit.messageHandlers.floor.postMessage('shown')))</script>";

static const char* log_path;
static const char* page_dir;

static const char* content_type(const char* path) {
    if (g_str_has_suffix(path, ".html")) return "text/html";
    if (g_str_has_suffix(path, ".css")) return "text/css";
    if (g_str_has_suffix(path, ".js")) return "text/javascript";
    if (g_str_has_suffix(path, ".woff2")) return "font/woff2";
    if (g_str_has_suffix(path, ".png")) return "image/png";
    return "application/octet-stream";
}

/* A file of PAGE_DIR; a path that names none is answered with an error. */
static void serve_file(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || g_str_equal(path, "/")) path = "/index.html";
    gchar* text = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (strstr(path, "..")) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "outside the page's folder");
    } else {
        gchar* file = g_build_filename(page_dir, path, NULL);
        g_file_get_contents(file, &text, &size, &error);
        g_free(file);
    }
    if (error) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(text, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
    g_object_unref(stream);
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    if (page_dir) {
        serve_file(request);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
    g_object_unref(stream);
}

static void shown(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer unused) {
    (void)content;
    (void)result;
    (void)unused;
    struct timeval now;
    gettimeofday(&now, NULL);
    FILE* log = fopen(log_path, "a");
    if (!log) return;
    fprintf(log, "%lld floor shown\n", (long long)now.tv_sec * 1000 + now.tv_usec / 1000);
    fclose(log);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG_FILE [DATA_DIR [PAGE_DIR]]\n", argv[0]);
        return 2;
    }
    log_path = argv[1];
    page_dir = argc > 3 ? argv[3] : NULL;
    /* What the program sets for itself before anything starts. */
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
    gtk_init(&argc, &argv);

    char* data = argc > 2 ? g_strdup(argv[2]) : g_dir_make_tmp("floor-XXXXXX", NULL);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data, NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
    if (page_dir)
        webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                    "floor");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(shown), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "floor");

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
