// wendaro-pack FRONTEND_DIR MAIN_SCRIPT TABLE_CPP DIST_DIR
// Builds the page from FRONTEND_DIR (app/frontend) and MAIN_SCRIPT (its modules bundled into one
// script) into the compiled-in file table TABLE_CPP and the plain served files under DIST_DIR
// (for inspection and the page tests). Run by the build.
#include "app/pack/files.hpp"
#include "app/pack/pack.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace wendaro::pack;
    if (argc != 5) {
        std::fprintf(stderr, "usage: wendaro-pack FRONTEND_DIR MAIN_SCRIPT TABLE_CPP DIST_DIR\n");
        return 2;
    }
    auto page = pack_page(argv[1], argv[2]);
    if (!page) {
        std::fprintf(stderr, "wendaro-pack: %s\n", page.error().text.c_str());
        return 1;
    }
    auto source = table_source(*page);
    if (!source) {
        std::fprintf(stderr, "wendaro-pack: %s\n", source.error().text.c_str());
        return 1;
    }
    if (auto written = write_file(argv[3], *source); !written) {
        std::fprintf(stderr, "wendaro-pack: %s\n", written.error().text.c_str());
        return 1;
    }
    if (auto dist = write_dist(*page, argv[4]); !dist) {
        std::fprintf(stderr, "wendaro-pack: %s\n", dist.error().text.c_str());
        return 1;
    }
    return 0;
}
