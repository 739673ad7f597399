// The program's entry: the host environment settled, the application context built on a side
// thread, the single-instance guard, the window with its page, set-up on a side thread while the
// page loads, then the GTK main loop until the window is closed; page calls are served once
// set-up is done. The process then ends at once with the loop's status: nothing is stopped or
// saved (every change was saved when it was made), so no destructor races the runtime's
// threads or the disk writers.
//
// Threads: the first thread is the UI thread for the program's whole life (GTK, WebKit and
// every page call); one side thread builds the context and is joined, another runs set-up and
// is joined on the UI thread once it is done; the Asio runtime is a small pool of its own
// threads that runs the manager, the downloads, the bridge and the event forwarder.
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
constexpr std::size_t setup_stack_bytes = 8u << 20;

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
    auto given_state_dir = resolve_state_dir();
    if (!given_state_dir) fail("failed to start Wendaro: " + given_state_dir.error().text);
    auto state_dir = prepare_state_dir(*given_state_dir);
    if (!state_dir) fail("failed to start Wendaro: " + state_dir.error().text);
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
    callbacks.serve = [&context](std::string_view path) { return serve(context, path); };
    // Called only once calls are served, after set-up has filled `app`.
    callbacks.command = [app](std::string_view name, const json::Value& args) {
        return dispatch_command(**app, name, args);
    };
    if (auto window = host.create_window(context.window, std::move(callbacks)); !window) {
        fail("Failed to setup app: " + window.error().text);
    }
    test_log("window created");

    // Set-up runs on a thread of its own beside the window's start, so that the UI thread stays
    // free for WebKit while the web process launches and asks for the page's files (reading a
    // large state file there would hold them up). Its end comes back to the UI thread, and page
    // calls and second starts wait for it.
    struct SetupRun {
        Result<std::shared_ptr<AppState>> state = Error{"set-up has not run"};
        std::function<void(std::shared_ptr<AppState>)> done;  // UI thread
        OsThread thread;
    };
    auto* run = new SetupRun;
    run->done = [&host, &claim, app](std::shared_ptr<AppState> state) {
        *app = std::move(state);
        test_log("setup done");
        watch_second_starts(*claim, [&host] { host.present(); });
        host.serve_calls();
    };
    auto started = OsThread::start(
        [run, events = host.events(), executor = runtime.get_executor()] {
            run->state = setup(executor, [events](std::string_view name, std::string payload) {
                events->emit(std::string(name), std::move(payload));
            });
            // An idle source rather than g_main_context_invoke, which would run the job on this
            // thread when the UI thread has not entered its loop yet.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer job) -> gboolean {
                    std::unique_ptr<SetupRun> finished(static_cast<SetupRun*>(job));
                    finished->thread.join();
                    if (!finished->state)
                        fail("Failed to setup app: error encountered during setup hook: " +
                             finished->state.error().text);
                    finished->done(std::move(*finished->state));
                    return G_SOURCE_REMOVE;
                },
                run, nullptr);
        },
        setup_stack_bytes, "wendaro-setup");
    if (!started) fail("failed to start Wendaro: cannot start set-up: " + started.error().text);
    run->thread = std::move(*started);

    end_process(host.run());
}
