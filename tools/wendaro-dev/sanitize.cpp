// wendaro-dev sanitize NAME: the safe file name made of NAME.
#include "engine/name.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_sanitize(const Args& args) {
    if (args.size() != 1) return usage_error("sanitize");
    std::cout << sanitize_file_name(args[0]) << '\n';
    return 0;
}

WENDARO_DEV_COMMAND("sanitize", "sanitize NAME   print the safe file name made of NAME", run_sanitize);

}  // namespace
}  // namespace wendaro::dev
