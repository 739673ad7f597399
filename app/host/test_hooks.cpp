/*
 * Test-build hooks that exist only with WENDARO_TEST_AUTOMATION. They read an automation switch
 * from the environment, append time-stamped lines to the file named by WENDARO_TEST_LOG, and
 * supply a canned folder-picker answer. Other builds get no-op versions that report no automation,
 * log nothing and give no answer.
 */
#include "app/host/test_hooks.hpp"

#ifdef WENDARO_TEST_AUTOMATION
#include "platform/os/files.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#endif

namespace wendaro {

#ifdef WENDARO_TEST_AUTOMATION

bool automation_requested() {
    const char* v = std::getenv("WENDARO_AUTOMATION");
    // Only the exact value "1" counts.
    return v && std::string_view(v) == "1";
}

void test_log(std::string_view line) {
    // The log file is opened once, at the first call. It is unset if the variable is unset or
    // empty, or if the open fails, and after that every line is skipped.
    static const FileHandle file = [] {
        const char* path = std::getenv("WENDARO_TEST_LOG");
        if (!path || !*path) return FileHandle();
        auto opened = open_for_append(path, 0600);
        return opened ? std::move(*opened) : FileHandle();
    }();
    if (!file.is_open()) return;
    // Each line is prefixed with milliseconds since the epoch, for example "1700 call list".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string text = std::to_string(ms) + ' ';
    text += line;
    text += '\n';
    [[maybe_unused]] auto written = append_to(file, text);
}

std::optional<std::string> test_picked_folder() {
    const char* v = std::getenv("WENDARO_TEST_PICK_FOLDER");
    // Both automation and the variable must be set. An empty value is still returned, and the
    // folder picker reads it as a cancel.
    if (!automation_requested() || !v) return std::nullopt;
    return std::string(v);
}

#else

bool automation_requested() { return false; }
void test_log(std::string_view) {}
std::optional<std::string> test_picked_folder() { return std::nullopt; }

#endif

}  // namespace wendaro
