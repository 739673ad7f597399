// Where faults go that no caller can act on: a task that ended by an exception, a state file
// or journal that could not be written. Each report is one line on stderr,
// "2026-12-16T02:51:18Z wendaro: SOURCE: TEXT" (UTC); tests replace the sink to see them.
//
// spawn_detached is the one way to start a task nobody awaits: what escapes the task is
// reported under the task's name instead of vanishing.
//
// Threads: report() and set_diagnostics_sink() may be called from any thread; a sink is
// called on the reporting thread, never under a lock of ours, and may be called from several
// threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace wendaro {

using DiagnosticsSink = std::function<void(std::string_view source, std::string_view text)>;

void report(std::string_view source, std::string_view text);

// Installs `sink` (empty: the stderr line) and returns the one it replaces.
DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink);

// The stderr line of one report at `unix_seconds`, without its line break.
std::string diagnostics_line(long long unix_seconds, std::string_view source, std::string_view text);

// The exception's what(), or "unknown exception" when it is not a std::exception.
std::string exception_text(const std::exception_ptr& e);

// Starts `task` on `executor` with no waiter; an exception that ends it is reported as
// "`name`: ended by an exception: WHAT".
template <class Executor>
void spawn_detached(const Executor& executor, std::string name, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) report(name, "ended by an exception: " + exception_text(e));
    });
}

}  // namespace wendaro
