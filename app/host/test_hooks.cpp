#include "app/host/test_hooks.hpp"

#ifdef WENDARO_TEST_AUTOMATION
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#endif

namespace wendaro {

#ifdef WENDARO_TEST_AUTOMATION

bool automation_requested() {
    const char* v = std::getenv("WENDARO_AUTOMATION");
    return v && std::string_view(v) == "1";
}

void test_log(std::string_view line) {
    static const int fd = [] {
        const char* path = std::getenv("WENDARO_TEST_LOG");
        return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (fd < 0) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string text = std::to_string(ms) + ' ';
    text += line;
    text += '\n';
    // O_APPEND keeps whole lines apart when several threads write.
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
}

std::optional<std::string> test_picked_folder() {
    const char* v = std::getenv("WENDARO_TEST_PICK_FOLDER");
    if (!automation_requested() || !v) return std::nullopt;
    return std::string(v);
}

#else

bool automation_requested() { return false; }
void test_log(std::string_view) {}
std::optional<std::string> test_picked_folder() { return std::nullopt; }

#endif

}  // namespace wendaro
