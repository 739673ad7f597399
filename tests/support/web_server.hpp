// Real web servers from Debian (Apache, lighttpd, BusyBox httpd, python3's http.server, nginx,
// mini_httpd, webfs),
// each serving a folder of its own on 127.0.0.1, for the tests and benchmarks that must meet
// what these servers really send (validators, loose ranges, forced compression, chunking).
//
// A server gets a fresh folder under /tmp (mode 0755, so that Apache's and nginx's workers,
// which drop root, can read it) holding its configuration, its logs and `root()`, the folder
// it serves. Its port is a free one that the kernel handed out and that is released just
// before the server binds it; a server that finds it taken is started again on another.
//
// Thread: made, used and destroyed on one test thread. The destructor stops the server
// (SIGTERM, then SIGKILL after 5 s) and removes the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wendaro::test {

enum class WebServerKind { apache, lighttpd, busybox, python, nginx, mini_httpd, webfs };

std::string_view web_server_name(WebServerKind kind);

// Why `kind` cannot run here (its program is missing), or nothing.
std::optional<std::string> web_server_unavailable(WebServerKind kind);

#define WENDARO_SKIP_WITHOUT_WEB_SERVER(kind)                                                 \
    do {                                                                                      \
        if (auto why_ = ::wendaro::test::web_server_unavailable(kind)) GTEST_SKIP() << *why_; \
    } while (false)

class WebServer {
public:
    // `extra` goes at the end of the configuration (Apache's and lighttpd's; nginx's inside its
    // server block); python, mini_httpd and webfs take it as more arguments, separated by
    // spaces ("--cgi", "-c cgi-bin/*", "-x /cgi-bin/"); BusyBox takes none. The server is not started yet, so that
    // files can be put into root() first.
    explicit WebServer(WebServerKind kind, std::string extra = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Starts the server and waits (at most 10 s) until it accepts connections; false, with
    // its log in `error()`, when it does not.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    const std::string& error() const { return error_; }

private:
    bool start_once();

    WebServerKind kind_;
    std::string extra_;
    std::filesystem::path dir_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace wendaro::test
