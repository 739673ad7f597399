// wendaro-dev hash sha256|sha1|md5 FILE: prints the file's digest in lower-case hexadecimal,
// or the I/O error (exit 1).
#include "engine/hash.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/text_out.hpp"

namespace wendaro::dev {
namespace {

int run_hash(const Args& args) {
    if (args.size() != 2) return usage_error("hash");
    std::optional<HashAlgo> algo;
    for (HashAlgo a : {HashAlgo::sha256, HashAlgo::sha1, HashAlgo::md5})
        if (args[0] == to_string(a)) algo = a;
    if (!algo) return usage_error("hash");
    return print_text(hash_file(args[1], *algo));
}

}  // namespace

WENDARO_DEV_COMMAND("hash", "hash sha256|sha1|md5 FILE", run_hash);

}  // namespace wendaro::dev
