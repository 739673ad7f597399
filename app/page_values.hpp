// What passes between the application and the window host's page link: a command's answer and
// a served file. Plain values with no toolkit and no engine, so that the commands, the page's
// files and the host's neutral half (app/host/page_link.hpp) speak one type each.
//
// Thread: none; plain values.
#pragma once

#include <string>

namespace wendaro {

// The answer to one page call: the result as compact JSON text, or a refusal with its bare text.
struct CommandAnswer {
    bool ok = false;
    std::string text;
};

// What the web view is answered for one path of the page's origin.
struct ServedFile {
    unsigned status = 404;     // 200; 404 for a path that is not there; 500 for a file that does not decompress
    std::string content_type;  // "text/html; charset=utf-8", ...
    std::string body;          // the file's bytes, decompressed
    std::string csp;           // sent as Content-Security-Policy when not empty (HTML files: the completed policy)
};

}  // namespace wendaro
