// wendaro-dev settings: reads a Settings JSON text on stdin and prints its compact form, or
// the reader's error text (exit 1).
#include "engine/settings.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_settings(const Args& args) {
    if (!args.empty()) return usage_error("settings");
    auto settings = deserialize_settings(read_stdin());
    if (!settings) {
        std::cout << settings.error().text << '\n';
        return 1;
    }
    auto text = settings_to_json(*settings);
    if (!text) {
        std::cout << text.error().text << '\n';
        return 1;
    }
    std::cout << *text << '\n';
    return 0;
}

}  // namespace

WENDARO_DEV_COMMAND("settings", "settings  < SETTINGS.json", run_settings);

}  // namespace wendaro::dev
