// Sub-command registry of the developer tool. Each sub-command lives in its own file
// and registers itself:  WENDARO_DEV_COMMAND("name", "usage text", function);
// The function gets the arguments after the sub-command's name and returns the exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendaro::dev {

using Args = std::vector<std::string>;
using CommandFn = int (*)(const Args& args);

struct Registrar {
    Registrar(std::string_view name, std::string_view usage, CommandFn fn);
};

// Prints the usage line of one sub-command to stderr and returns 2.
int usage_error(std::string_view name);

// Reads all of stdin.
std::string read_stdin();

}  // namespace wendaro::dev

#define WENDARO_DEV_COMMAND(name, usage, fn) \
    static const ::wendaro::dev::Registrar WENDARO_DEV_CAT(wendaro_dev_cmd_, __LINE__) { name, usage, fn }
#define WENDARO_DEV_CAT_(a, b) a##b
#define WENDARO_DEV_CAT(a, b) WENDARO_DEV_CAT_(a, b)
