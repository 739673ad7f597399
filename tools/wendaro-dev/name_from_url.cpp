// wendaro-dev name-from-url LINK: the file name a link's path gives.
#include "engine/name.hpp"
#include "platform/base/url.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_out.hpp"

namespace wendaro::dev {
namespace {

int run_name_from_url(const Args& args) {
    if (args.size() != 1) return usage_error("name-from-url");
    auto url = parse_url(args[0]);
    if (!url) return print_error(url.error());
    print_text_or_null(name_from_url(*url));
    return 0;
}

WENDARO_DEV_COMMAND("name-from-url", "name-from-url LINK   print the file name the link's path gives (JSON, or null)",
                    run_name_from_url);

}  // namespace
}  // namespace wendaro::dev
