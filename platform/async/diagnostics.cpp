/*
 * report() sends each fault line to the installed sink, or to stderr when none is installed. The
 * sink sits in a global slot as a shared_ptr to const, guarded by a mutex. report() copies the
 * pointer under the lock and calls the sink after releasing it, so a sink replaced by
 * set_diagnostics_sink() stays alive until every call already under way returns.
 */
#include "platform/async/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace wendaro {
namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const DiagnosticsSink> sink;
};

SinkSlot& slot() {
    static SinkSlot s;
    return s;
}

void write_to_stderr(std::string_view source, std::string_view text) {
    // Wall-clock time, truncated to whole seconds, since the stamp is a calendar date.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string line = diagnostics_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), source, text);
    line += '\n';
    // One write per line, so lines of several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string diagnostics_line(long long unix_seconds, std::string_view source, std::string_view text) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    // The stamp is 20 characters for four-digit years. strftime returns 0 if it does not fit,
    // leaving the line without a stamp. Example: 0 gives "1970-01-01T00:00:00Z wendaro: SOURCE:
    // TEXT".
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line(stamp, n);
    line += " wendaro: ";
    line += source;
    line += ": ";
    line += text;
    return line;
}

void report(std::string_view source, std::string_view text) {
    std::shared_ptr<const DiagnosticsSink> sink;
    {
        std::lock_guard lock(slot().mutex);
        sink = slot().sink;
    }
    if (sink) (*sink)(source, text);
    else write_to_stderr(source, text);
}

DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink) {
    // An empty function is stored as null, so report() falls back to stderr.
    auto next = sink ? std::make_shared<const DiagnosticsSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(slot().mutex);
    auto old = std::exchange(slot().sink, std::move(next));
    // Returns an empty sink when the stderr line was in use.
    return old ? *old : DiagnosticsSink{};
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        // Catches exceptions not derived from std::exception.
        return "unknown exception";
    }
}

}  // namespace wendaro
