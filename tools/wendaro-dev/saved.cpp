// wendaro-dev saved: reads a whole state file (downloads.json) on stdin and prints it in the
// indented form the state file is written in, or the reader's error text (exit 1).
#include "engine/record.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/text_out.hpp"

namespace wendaro::dev {
namespace {

int run_saved(const Args& args) {
    if (!args.empty()) return usage_error("saved");
    return reprint(
        read_stdin(), [](const std::string& text) { return read_saved(std::string_view(text)); },
        [](const auto& value) { return write_saved(value); });
}

}  // namespace

WENDARO_DEV_COMMAND("saved", "saved  < downloads.json", run_saved);

}  // namespace wendaro::dev
