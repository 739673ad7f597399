// wendaro-dev settings: reads a Settings JSON text on stdin and prints its compact form, or
// the reader's error text (exit 1).
#include "engine/settings.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/text_out.hpp"

namespace wendaro::dev {
namespace {

int run_settings(const Args& args) {
    if (!args.empty()) return usage_error("settings");
    return reprint(
        read_stdin(), [](const std::string& text) { return deserialize_settings(std::string_view(text)); },
        [](const auto& value) { return settings_to_json(value); });
}

}  // namespace

WENDARO_DEV_COMMAND("settings", "settings  < SETTINGS.json", run_settings);

}  // namespace wendaro::dev
