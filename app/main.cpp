// The program's entry: the host environment settled, the application context built on a side
// thread, the single-instance guard, the window with its page, then the GTK main loop, whose first
// idle turn runs set-up on the UI thread, until the window is closed. The process then ends at
// once with the loop's status: nothing is stopped or saved (every change was saved when it was
// made), so no destructor races the runtime's threads or the disk writers.
//
// Threads: the first thread is the UI thread for the program's whole life (GTK, WebKit, set-up
// and every page call); one side thread builds the context and is joined; the Asio runtime is
// a small pool of its own threads that runs the manager, the downloads, the bridge and the
// event forwarder.
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/frontend_table.hpp"
#include "app/host/host.hpp"
#include "app/host/single_instance.hpp"
#include "app/host/test_hooks.hpp"
#include "app/reveal.hpp"
#include "app/state.hpp"
#include "platform/os/descriptors.hpp"
#include "platform/os/files.hpp"
#include "platform/os/os_error.hpp"
#include "platform/os/process.hpp"
#include "platform/os/thread.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

using namespace wendaro;

namespace {

constexpr std::size_t context_stack_bytes = 8u << 20;
constexpr std::size_t runtime_threads = 4;

[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    end_process(101);
}

AppContext build_context_on_side_thread() {
    AppContext context;
    auto thread =
        OsThread::start([&] { context = build_context(frontend_table()); }, context_stack_bytes, "wendaro-context");
    if (!thread) fail("unable to create thread with 8MiB stack: " + thread.error().text);
    thread->join();
    return context;
}

}  // namespace

int main() {
    // Before any thread starts. Each connection, file, pipe and the web view's shared memory
    // take a descriptor: the soft limit many systems start programs at (1,024) is what a busy
    // download manager, or another user flooding the bridge, could meet, while the hard limit
    // is usually far higher. Should raising fail, the program runs at the limit it was given.
    if (auto limits = raise_descriptor_limit())
        test_log("descriptors " + std::to_string(limits->soft) + " of " + std::to_string(limits->hard));
    prepare_host_environment();
    refuse_session_bus_autolaunch();
    test_log("start pid " + std::to_string(current_process_id()));
    AppContext context = build_context_on_side_thread();
    test_log("context built");

    // The state folder and the single-instance guard come first: a second start ends here,
    // before any window. A start on a folder that others could have planted files in, or that
    // cannot hold the guard (nothing would then keep a second one off the same state), does not
    // run at all.
    auto state_dir = resolve_state_dir();
    if (!state_dir) fail("failed to start Wendaro: " + state_dir.error().text);
    if (auto ready = prepare_state_dir(*state_dir); !ready) fail("failed to start Wendaro: " + ready.error().text);
    auto claim = claim_instance(*state_dir);
    if (!claim) fail("failed to start Wendaro: cannot hold the single-instance lock: " + claim.error().text);
    if (!claim->first) end_process(0);

    g_set_prgname(std::string(context.identifier).c_str());
    g_set_application_name(std::string(context.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) fail("failed to start Wendaro: cannot open the display");

    test_log("gtk ready");
    boost::asio::thread_pool runtime(runtime_threads);

    auto made = Host::create({*state_dir / "webview", automation_requested()});
    if (!made) fail("failed to start Wendaro: " + made.error().text);
    Host& host = **made;
    test_log("host made");

    auto app = std::make_shared<std::shared_ptr<AppState>>();
    HostCallbacks callbacks;
    callbacks.serve = [&context](std::string_view path) {
        ServedFile file = serve(context, path);
        return HostFile{static_cast<int>(file.status), std::move(file.content_type), std::move(file.body),
                        std::move(file.csp)};
    };
    // Called only once calls are served, after set-up has filled `app`.
    callbacks.command = [app](std::string_view name, const json::Value& args) -> std::optional<HostAnswer> {
        auto answer = dispatch_command(**app, name, args);
        if (!answer) return std::nullopt;
        return HostAnswer{answer->ok, std::move(answer->text)};
    };
    if (auto window = host.create_window(context.window, std::move(callbacks)); !window) {
        fail("Failed to setup app: " + window.error().text);
    }
    test_log("window created");

    // Set-up runs on the loop's first idle turn rather than before the loop: by then WebKit has
    // finished launching the web process and sent it the page to load, so the web process starts
    // up while set-up reads the state. Page calls and second starts still wait for set-up.
    auto* run_setup = new std::function<void()>([&] {
        auto events = host.events();
        auto state = setup(runtime.get_executor(), [events](std::string_view name, std::string payload) {
            events->emit(std::string(name), std::move(payload));
        });
        if (!state) fail("Failed to setup app: error encountered during setup hook: " + state.error().text);
        *app = std::move(*state);
        test_log("setup done");
        watch_second_starts(*claim, [&host] { host.present(); });
        host.serve_calls();
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer job) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(job);
            (*fn)();
            delete fn;
            return G_SOURCE_REMOVE;
        },
        run_setup, nullptr);

    end_process(host.run());
}
