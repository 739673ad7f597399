// wendaro-dev filename VALUE: the file name a "content-disposition" value carries.
#include "engine/name.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_text.hpp"

#include <iostream>

namespace wendaro::dev {
namespace {

int run_filename(const Args& args) {
    if (args.size() != 1) return usage_error("filename");
    std::cout << json_text(filename_from_content_disposition(args[0])) << '\n';
    return 0;
}

WENDARO_DEV_COMMAND("filename", "filename 'CONTENT-DISPOSITION VALUE'   print the file name it carries (JSON, or null)",
                    run_filename);

}  // namespace
}  // namespace wendaro::dev
