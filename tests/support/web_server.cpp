/*
 * Runs a real installed web server as a child process on a loopback port, serving a private
 * temporary folder. The constructor makes the folder and `root()` so files can go in before
 * `start`; `start_once` picks a port, writes a configuration file for Apache, lighttpd or nginx
 * (the others take command-line flags), spawns the program with output sent to a log, and polls
 * until the port accepts or the child exits. `pid_` ties the steps together: set by the spawn,
 * reset to -1 whenever the child is reaped, and checked by `stop`, which the destructor calls
 * before deleting the folder.
 */
#include "tests/support/web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace wendaro::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Absolute install paths, since `posix_spawn` does not search PATH; the empty fallback makes
// `access` fail, so the kind reads as unavailable.
const char* program_of(WebServerKind kind) {
    switch (kind) {
        case WebServerKind::apache: return "/usr/sbin/apache2";
        case WebServerKind::lighttpd: return "/usr/sbin/lighttpd";
        case WebServerKind::busybox: return "/bin/busybox";
        case WebServerKind::python: return "/usr/bin/python3";
        case WebServerKind::nginx: return "/usr/sbin/nginx";
        case WebServerKind::mini_httpd: return "/usr/sbin/mini_httpd";
        case WebServerKind::webfs: return "/usr/bin/webfsd";
    }
    return "";
}

// A port the kernel has just handed out on 127.0.0.1, released again.
std::uint16_t free_port() {
    // `a` is zero-initialised, so binding to port 0 lets the kernel choose; `getsockname` reads
    // the chosen port back, and closing the socket frees it again. It returns 0 if bind or
    // getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A completed connect means something is listening; a refusal gives false. The probe socket is
// closed either way.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Truncates any existing file.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A missing file reads as an empty string, so `start_once` can append an error.log that only some
// servers write.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pid file, runtime dir, mutex and error log all go under `dir`, so the server needs no system
// paths; modules are loaded explicitly from the modules folder, and `extra` comes last so it can
// add to everything above it.
std::string apache_config(const fs::path& dir, const fs::path& root, std::uint16_t port, const std::string& extra) {
    const std::string d = dir.string(), r = root.string();
    std::string modules;
    for (const char* m : {"mpm_event", "authz_core", "mime", "filter", "deflate", "brotli", "headers", "dir", "env"})
        modules += "LoadModule " + std::string(m) + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
    return "ServerRoot " + d + "\nListen 127.0.0.1:" + std::to_string(port) + "\nPidFile " + d +
           "/apache.pid\nDefaultRuntimeDir " + d + "\nMutex file:" + d + " default\nErrorLog " + d +
           "/error.log\nLogLevel warn\n" + modules +
           "User www-data\nGroup www-data\nServerName 127.0.0.1\nTypesConfig /etc/mime.types\n"
           "MaxKeepAliveRequests 0\nDocumentRoot " +
           r + "\n<Directory " + r + ">\n  Require all granted\n</Directory>\n" + extra + "\n";
}

// The single mimetype entry has an empty suffix, which matches every file and labels it
// application/octet-stream.
std::string lighttpd_config(const fs::path& dir, const fs::path& root, std::uint16_t port, const std::string& extra) {
    return "server.document-root = \"" + root.string() +
           "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\nserver.errorlog = \"" +
           (dir / "error.log").string() + "\"\nmimetype.assign = (\"\" => \"application/octet-stream\")\n" + extra +
           "\n";
}

// `daemon off` keeps the master process in the foreground, so the spawned pid is the one that
// `stop` signals; all temp paths sit under `dir`.
std::string nginx_config(const fs::path& dir, const fs::path& root, std::uint16_t port, const std::string& extra) {
    const std::string d = dir.string();
    return "worker_processes 2;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nuser nobody nogroup;\nevents { worker_connections 256; }\nhttp {\n"
           "    access_log off;\n    sendfile on;\n    default_type application/octet-stream;\n"
           "    client_body_temp_path " +
           d + "/body;\n    proxy_temp_path " + d + "/proxy;\n    fastcgi_temp_path " + d +
           "/fastcgi;\n    uwsgi_temp_path " + d + "/uwsgi;\n    scgi_temp_path " + d +
           "/scgi;\n    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n        root " +
           root.string() + ";\n        " + extra + "\n    }\n}\n";
}

}  // namespace

std::string_view web_server_name(WebServerKind kind) {
    switch (kind) {
        case WebServerKind::apache: return "apache2";
        case WebServerKind::lighttpd: return "lighttpd";
        case WebServerKind::busybox: return "busybox httpd";
        case WebServerKind::python: return "python3 http.server";
        case WebServerKind::nginx: return "nginx";
        case WebServerKind::mini_httpd: return "mini_httpd";
        case WebServerKind::webfs: return "webfs";
    }
    return "";
}

// Only checks that the program file is executable, not that it runs.
std::optional<std::string> web_server_unavailable(WebServerKind kind) {
    if (::access(program_of(kind), X_OK) != 0)
        return std::string(web_server_name(kind)) + " is not installed (a list in scripts/packages names it)";
    return std::nullopt;
}

// `mkdtemp` replaces the XXXXXX in `pattern` in place, hence the writable `data()`; failing to
// make the folder aborts the test binary.
WebServer::WebServer(WebServerKind kind, std::string extra) : kind_(kind), extra_(std::move(extra)) {
    std::string pattern = (fs::temp_directory_path() / "wendaro-web.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    root_ = dir_ / "www";
    fs::create_directories(root_);
    for (const fs::path& p : {dir_, root_})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

// Stops first so no server is still writing into the folder; the error_code overload keeps
// `remove_all` from throwing out of the destructor.
WebServer::~WebServer() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string WebServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Each attempt in `start_once` asks for a fresh port.
bool WebServer::start() {
    // The released port may be taken by someone else before the server binds it.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (start_once()) return true;
    return false;
}

bool WebServer::start_once() {
    // Any earlier child is stopped first, so one object never owns two servers.
    stop();
    port_ = free_port();
    const std::string port = std::to_string(port_);
    std::vector<std::string> argv;
    switch (kind_) {
        case WebServerKind::apache:
            write_text(dir_ / "apache.conf", apache_config(dir_, root_, port_, extra_));
            argv = {program_of(kind_), "-f", (dir_ / "apache.conf").string(), "-DFOREGROUND"};
            break;
        case WebServerKind::lighttpd:
            write_text(dir_ / "lighttpd.conf", lighttpd_config(dir_, root_, port_, extra_));
            argv = {program_of(kind_), "-D", "-f", (dir_ / "lighttpd.conf").string()};
            break;
        case WebServerKind::busybox:
            argv = {program_of(kind_), "httpd", "-f", "-p", "127.0.0.1:" + port, "-h", root_.string()};
            break;
        case WebServerKind::python:
            argv = {program_of(kind_), "-m", "http.server", port, "--bind", "127.0.0.1", "--directory", root_.string()};
            break;
        case WebServerKind::mini_httpd:
            argv = {program_of(kind_),
                    "-D",
                    "-h",
                    "127.0.0.1",
                    "-p",
                    port,
                    "-d",
                    root_.string(),
                    "-l",
                    (dir_ / "access.log").string()};
            break;
        case WebServerKind::webfs:
            argv = {program_of(kind_), "-F", "-4", "-i", "127.0.0.1", "-p", port, "-r", root_.string()};
            // As root it would stay root: it drops to nobody as nginx's workers do.
            if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody", "-g", "nogroup"});
            break;
        case WebServerKind::nginx:
            write_text(dir_ / "nginx.conf", nginx_config(dir_, root_, port_, extra_));
            argv = {program_of(kind_), "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()};
            break;
    }
    if (kind_ == WebServerKind::python || kind_ == WebServerKind::mini_httpd || kind_ == WebServerKind::webfs) {
        std::istringstream words(extra_);
        for (std::string word; words >> word;) argv.push_back(word);
    }
    const fs::path log = dir_ / "output.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, stdout goes to output.log (truncated each start), and stderr is
    // duplicated from stdout into the same log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers point into the strings in `argv`, which outlive the spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start " + argv[0];
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child exited before listening; it is now reaped, so `pid_` is cleared to keep `stop`
        // from signalling a reaped pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (accepts(port_)) return true;
        std::this_thread::sleep_for(20ms);
    }
    // Reached on timeout or early exit; the captured output comes before the server's own error
    // log.
    error_ = read_text(log) + read_text(dir_ / "error.log");
    // Also ends a child that is still running but never began accepting.
    stop();
    return false;
}

void WebServer::stop() {
    // Covers both a server never started and one already reaped.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 10 ms for up to 5 s; then SIGKILL and a blocking wait reap the child so no
    // zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

}  // namespace wendaro::test
