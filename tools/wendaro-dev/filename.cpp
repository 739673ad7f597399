// wendaro-dev filename VALUE: the file name a "content-disposition" value carries.
#include "engine/name.hpp"
#include "tools/wendaro-dev/command.hpp"
#include "tools/wendaro-dev/json_out.hpp"

namespace wendaro::dev {
namespace {

int run_filename(const Args& args) {
    if (args.size() != 1) return usage_error("filename");
    print_text_or_null(filename_from_content_disposition(args[0]));
    return 0;
}

WENDARO_DEV_COMMAND("filename", "filename 'CONTENT-DISPOSITION VALUE'   print the file name it carries (JSON, or null)",
                    run_filename);

}  // namespace
}  // namespace wendaro::dev
