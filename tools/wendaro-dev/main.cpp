/*
 * Dispatches wendaro-dev sub-commands. Each command file registers a name, a usage line and a
 * function through a Registrar during static initialisation. main then looks up argv[1] in that
 * registry and hands the function the remaining arguments.
 */
#include "tools/wendaro-dev/command.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

namespace wendaro::dev {
namespace {

struct Entry {
    std::string usage;
    CommandFn fn;
};

// A function-local static, so the map exists before the first Registrar in any file uses it.
// std::less<> allows lookups by string_view.
std::map<std::string, Entry, std::less<>>& registry() {
    static std::map<std::string, Entry, std::less<>> commands;
    return commands;
}

void print_usage() {
    std::cerr << "usage: wendaro-dev COMMAND [ARGS...]\n";
    for (const auto& [name, entry] : registry()) std::cerr << "  wendaro-dev " << entry.usage << '\n';
}

}  // namespace

Registrar::Registrar(std::string_view name, std::string_view usage, CommandFn fn) {
    // emplace keeps the first registration under a name and ignores a later duplicate.
    registry().emplace(std::string(name), Entry{std::string(usage), fn});
}

int usage_error(std::string_view name) {
    auto it = registry().find(name);
    if (it != registry().end()) std::cerr << "usage: wendaro-dev " << it->second.usage << '\n';
    // Returns 2 whether or not the name is registered.
    return 2;
}

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace wendaro::dev

int main(int argc, char** argv) {
    using namespace wendaro::dev;
    if (argc < 2) {
        print_usage();
        return 2;
    }
    auto it = registry().find(std::string_view(argv[1]));
    if (it == registry().end()) {
        std::cerr << "wendaro-dev: unknown command " << argv[1] << '\n';
        print_usage();
        return 2;
    }
    // The arguments exclude both the program name and the command name.
    Args args(argv + 2, argv + argc);
    return it->second.fn(args);
}
