// The window host: one GTK 3 window with one WebKitGTK web view that shows the compiled-in page
// from the program's own scheme (PAGE_ORIGIN) and carries the page's calls and the native events.
// What passes between page and program (envelopes, the host's own calls, the pacing of events)
// is the page link's (page_link.hpp); the implementation behind `Host` (gtk_host.cpp) makes only
// the toolkit's calls.
//
// Threads:
// - UI thread (the thread that called gtk_init and runs the GTK main loop): every member of
//   `Host` and every callback in `HostCallbacks` runs here, one at a time. WebKit and GTK are
//   touched only here.
// - Any thread (the Asio runtime above all): `HostEvents::emit` only. Events are queued and
//   drained on the UI thread in the order they were emitted.
// Engine work that a command wants to do off the UI thread is the caller's to post to the
// runtime (asio::post); the host never starts threads of its own.
//
// Ownership: `Host` owns the window, the view and the web context; it lives until the process
// ends (the program exits without running its destructor). The sink is shared with whoever
// emits and outlives the window quietly: events after the window is gone are dropped.
#pragma once

#include "app/host/page_link.hpp"
#include "app/window_config.hpp"
#include "platform/base/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

struct HostOptions {
    // Where the web view keeps its local storage and cache (the page's look lives there).
    std::filesystem::path web_data_dir;
    // Lets WebKitWebDriver drive the window; only test builds ever pass true.
    bool automation = false;
};

// Called first thing in `main`, before any thread starts (it sets environment variables, each
// only when the user has not set it). The page is painted by the web process into shared memory
// and the window shows it with cairo, so this process loads no GL stack: WebKit's GPU buffers
// and GDK's GL support stay off (WEBKIT_DISABLE_DMABUF_RENDERER=0 turns both back on).
void prepare_host_environment();

class Host {
public:
    virtual ~Host() = default;

    // UI thread, after gtk_init. Makes the web context and the page's scheme.
    static Result<std::unique_ptr<Host>> create(const HostOptions& options);

    // UI thread: creates and shows the window and starts loading its start page. Page calls
    // that arrive before `serve_calls` wait for it.
    virtual Result<void> create_window(const WindowConfig& window, HostCallbacks callbacks) = 0;
    // UI thread: from now on page calls are answered (the program calls it after set-up).
    virtual void serve_calls() = 0;
    // Any thread may keep and use the sink; fetching it is done on the UI thread.
    virtual std::shared_ptr<HostEvents> events() = 0;
    // UI thread: un-minimises the window and gives it the focus; nothing when it is gone.
    virtual void present() = 0;
    // UI thread: runs the main loop until the window is closed; the loop's exit status.
    virtual int run() = 0;
};

}  // namespace wendaro
