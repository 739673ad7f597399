// wendaro-dev checksum TEXT: prints the algorithm and the lower-case digest of a checksum
// text ("sha256 e3b0..."), or why it is refused (exit 1).
#include "engine/hash.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_checksum(const Args& args) {
    if (args.size() != 1) return usage_error("checksum");
    auto spec = parse_checksum(args[0]);
    if (!spec) {
        std::cout << "the checksum is not a valid sha256, sha1 or md5 value\n";
        return 1;
    }
    std::cout << to_string(spec->algo) << ' ' << spec->hex << '\n';
    return 0;
}

}  // namespace

WENDARO_DEV_COMMAND("checksum", "checksum TEXT", run_checksum);

}  // namespace wendaro::dev
