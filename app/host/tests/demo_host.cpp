// A window on a small test page, run by the host's real-window tests: the same start-up as the
// program (single-instance claim, host, window, calls served after a set-up step) with a
// trivial command handler in place of the application's.
//   echo {...}            answers its arguments
//   emit {count, pad, spacing_ms}
//                         emits count "wendaro://item" events {"n":i,"pad":"xx..."} (pad bytes)
//                         from another thread, spacing_ms apart (0 when absent)
//   fail {}               refuses with "it failed"
// Files: the page, its script, /broken (a 500) and nothing else (404).
#include "app/host/host.hpp"
#include "app/host/single_instance.hpp"
#include "app/host/test_hooks.hpp"
#include "platform/os/files.hpp"
#include "platform/os/process.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace wendaro;

namespace {

// The program's policy, but the page may also fetch its own files (to read their answers).
constexpr const char* policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; script-src 'self'";

constexpr const char* page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>demo</title><script src="/app.js"></script></head>
<body style="background:#0b0b0d;color:#eee"><p id="status">demo</p></body></html>
)";

constexpr const char* script = R"(
window.received = [];
window.calls = 0;
window.__wendaroEvents = (batch) => {
  window.calls += 1;
  for (const [name, payload] of JSON.parse(batch)) window.received.push({name, payload});
};
window.call = async (cmd, args) => {
  const envelope = JSON.parse(await window.webkit.messageHandlers.wendaro.postMessage(JSON.stringify({cmd, args})));
  if ('err' in envelope) throw new Error(envelope.err);
  return envelope.ok;
};
window.call('host:listen', {event: 'wendaro://item'}).then((id) => { window.listening = id; });
)";

}  // namespace

int main() {
    const char* state = std::getenv("WENDARO_STATE_DIR");
    if (!state || state[0] != '/') {
        std::fprintf(stderr, "WENDARO_STATE_DIR must be an absolute path\n");
        return 2;
    }
    test_log("start pid " + std::to_string(current_process_id()));
    auto claim = claim_instance(state);
    if (claim && !claim->first) end_process(0);

    gtk_init(nullptr, nullptr);
    auto host = Host::create({std::filesystem::path(state) / "webview", automation_requested()});
    auto* h = host->get();
    auto events = h->events();
    HostCallbacks callbacks;
    callbacks.serve = [](std::string_view path) {
        if (path == "/" || path == "/index.html") return ServedFile{200, "text/html; charset=utf-8", page, policy};
        if (path == "/app.js") return ServedFile{200, "text/javascript; charset=utf-8", script, ""};
        if (path == "/broken") return ServedFile{500, "text/plain; charset=utf-8", "damaged", ""};
        return ServedFile{404, "text/plain; charset=utf-8", "not found", ""};
    };
    callbacks.command = [events](std::string_view name, const json::Value& args) -> std::optional<CommandAnswer> {
        if (name == "echo") return CommandAnswer{true, json::Writer().value(args).take()};
        if (name == "fail") return CommandAnswer{false, "it failed"};
        if (name == "emit") {
            const json::Value* count = args.find("count");
            const json::Value* pad = args.find("pad");
            const json::Value* spacing = args.find("spacing_ms");
            std::uint64_t n = count ? count->unsigned_integer : 0;
            std::chrono::milliseconds gap(spacing ? spacing->unsigned_integer : 0);
            std::string tail = ",\"pad\":\"" + std::string(pad ? pad->unsigned_integer : 0, 'x') + "\"}";
            std::thread([events, n, gap, tail] {
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
                    events->emit("wendaro://item", "{\"n\":" + std::to_string(i) + tail);
                }
            }).detach();
            return CommandAnswer{true, "null"};
        }
        return std::nullopt;
    };
    // The program's own window.
    if (auto made = h->create_window(WindowConfig{}, std::move(callbacks)); !made) {
        std::fprintf(stderr, "Failed to setup app: %s\n", made.error().text.c_str());
        end_process(101);
    }
    if (claim) watch_second_starts(*claim, [h] { h->present(); });
    test_log("setup done");
    h->serve_calls();
    end_process(h->run());
}
