// wendaro-dev page-files OUTDIR: every file of the compiled-in page as the program serves it,
// written under OUTDIR at its path, and OUTDIR/headers.json with each path's status, content
// type and policy ({"/index.html":{"status":200,"content_type":"...","csp":"..."},...}), so
// that page tests serve exactly what the window gets.
#include "app/context.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json.hpp"
#include "tools/wendaro-dev/command.hpp"

#include <filesystem>
#include <iostream>

namespace wendaro::dev {
namespace {

namespace fs = std::filesystem;

int run_page_files(const Args& args) {
    if (args.size() != 1) return usage_error("page-files");
    const fs::path out = args[0];
    const AppContext context = build_context(frontend_table());
    json::Writer headers;
    headers.begin_object();
    for (const auto& file : context.table->files) {
        const ServedFile served = serve(context, file.path);
        std::string_view relative = file.path;
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        const fs::path target = out / relative;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (auto written = write_file_replacing(target, target.string() + ".tmp", served.body); !written) {
            std::cerr << "wendaro-dev page-files: " << target.string() << ": " << written.error().text << '\n';
            return 1;
        }
        headers.key(file.path).begin_object();
        headers.key("status").unsigned_integer(served.status);
        headers.key("content_type").string(served.content_type);
        headers.key("csp").string(served.csp);
        headers.end_object();
    }
    headers.end_object();
    const fs::path headers_file = out / "headers.json";
    if (auto written = write_file_replacing(headers_file, headers_file.string() + ".tmp", headers.text()); !written) {
        std::cerr << "wendaro-dev page-files: " << headers_file.string() << ": " << written.error().text << '\n';
        return 1;
    }
    return 0;
}

WENDARO_DEV_COMMAND("page-files", "page-files OUTDIR   write the page's files as served, and headers.json",
                    run_page_files);

}  // namespace
}  // namespace wendaro::dev
