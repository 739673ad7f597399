// wendaro-dev saved: reads a whole state file (downloads.json) on stdin and prints it in the
// indented form the state file is written in, or the reader's error text (exit 1).
#include "engine/record.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_saved(const Args& args) {
    if (!args.empty()) return usage_error("saved");
    auto saved = read_saved(std::string_view(read_stdin()));
    if (!saved) {
        std::cout << saved.error().text << '\n';
        return 1;
    }
    auto text = write_saved(*saved);
    if (!text) {
        std::cout << text.error().text << '\n';
        return 1;
    }
    std::cout << *text << '\n';
    return 0;
}

}  // namespace

WENDARO_DEV_COMMAND("saved", "saved  < downloads.json", run_saved);

}  // namespace wendaro::dev
