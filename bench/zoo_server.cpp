// One of the real web servers of tests/support/web_server, started on 127.0.0.1 for a script:
//   zoo_server KIND FILES [EXTRA]
// KIND is apache, lighttpd, busybox, python, nginx, mini_httpd or webfs; the files and folders in FILES are linked
// (or, on another file system, copied) into the server's folder with their modes; EXTRA goes
// into its configuration (as WebServer takes it).
// Once the server accepts connections the port is printed on a line of its own; the server is
// stopped and its folder removed when standard input ends (the script closes it, or exits).
// Exit status 1 when the server does not start (its log on standard error), 2 on bad usage.
#include "tests/support/web_server.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using wendaro::test::WebServer;
using wendaro::test::WebServerKind;

namespace {

bool kind_named(std::string_view name, WebServerKind& kind) {
    constexpr std::pair<std::string_view, WebServerKind> names[] = {
        {"apache", WebServerKind::apache},   {"lighttpd", WebServerKind::lighttpd},
        {"busybox", WebServerKind::busybox}, {"python", WebServerKind::python},
        {"nginx", WebServerKind::nginx},     {"mini_httpd", WebServerKind::mini_httpd},
        {"webfs", WebServerKind::webfs}};
    for (const auto& [n, k] : names) {
        if (n == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

// Links every file below `from` into `to`, making the folders on the way (mode 0755).
bool link_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(target, ec);
            if (!ec) fs::permissions(target, fs::perms(0755), ec);
        } else if (it->is_regular_file()) {
            fs::create_hard_link(it->path(), target, ec);
            if (ec) fs::copy_file(it->path(), target, ec);
        }
        if (ec) {
            std::cerr << "zoo_server: " << target << ": " << ec.message() << "\n";
            return false;
        }
    }
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    WebServerKind kind{};
    if (argc < 3 || argc > 4 || !kind_named(argv[1], kind)) {
        std::cerr << "usage: zoo_server apache|lighttpd|busybox|python|nginx|mini_httpd|webfs FILES [EXTRA]\n";
        return 2;
    }
    if (auto why = wendaro::test::web_server_unavailable(kind)) {
        std::cerr << *why << "\n";
        return 1;
    }
    // A signal to stop interrupts the wait below (or the start), so that the server is stopped
    // and its folder removed here too; the server itself starts with the default handlers.
    struct sigaction stop {};
    stop.sa_handler = [](int) {};
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &stop, nullptr);
    WebServer server(kind, argc == 4 ? argv[3] : "");
    if (!link_tree(argv[2], server.root())) return 1;
    if (!server.start()) {
        std::cerr << server.error() << "\n";
        return 1;
    }
    std::cout << server.port() << std::endl;
    // Until the script is done: the end of standard input, or a signal (see above).
    for (int c; (c = std::getchar()) != EOF;) {}
    return 0;
}
