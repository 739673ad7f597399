// An in-process HTTP/1.1 and HTTPS server on 127.0.0.1 (port 0, read back) that tests script
// per path and that injects faults: ranges honoured or ignored, wrong Content-Range, error pages
// answering range requests, rate caps, stalls, early closes, slow or missing heads, validators that
// change mid-way, redirect chains, a limit on concurrent connections. It records every request.
//
// Bodies come from a `Content`: bytes generated from a seed (byte i depends only on the seed and i,
// so files of many GiB need no memory) or an in-memory string.
//
// Thread: the server runs its own io_context on one thread of its own. Handlers are called on that
// thread; every public member function may be called from any thread. The destructor stops the
// server and closes every connection.
#pragma once

#include "tests/support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::test {

// Byte `offset` of the content made from `seed`.
std::uint8_t seeded_byte(std::uint64_t seed, std::uint64_t offset);
void fill_seeded(std::uint64_t seed, std::uint64_t offset, std::span<char> out);

// What a path serves. Cheap to copy: an in-memory body is shared.
struct Content {
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    std::shared_ptr<const std::string> data{};  // when set, the body (size == data->size())

    static Content seeded(std::uint64_t size, std::uint64_t seed = 1);
    static Content text(std::string data);
    // Bytes [offset, offset + out.size()); the caller keeps within size.
    void read(std::uint64_t offset, std::span<char> out) const;
    std::string slice(std::uint64_t offset, std::uint64_t len) const;
    std::string all() const { return slice(0, size); }
};

struct Header {
    std::string name{};
    std::string value{};
    bool operator==(const Header&) const = default;
};

// One request as the server received it.
struct Request {
    std::size_t connection = 0;     // 1-based number of the connection, in accept order
    std::size_t on_connection = 0;  // 1-based number of the request on its connection
    std::size_t on_path = 0;        // 1-based number among the requests for the same path
    std::string method{};
    std::string target{};           // as sent: path and query
    std::string path{};             // target without the query
    std::vector<Header> headers{};  // in order, names as sent
    std::string head{};             // the raw head, request line to the blank line included
    // The body as it went out: offset in the content of its first byte, and the body bytes
    // written to the connection so far (it grows while the answer is being sent).
    std::uint64_t body_start = 0;
    std::uint64_t body_sent = 0;

    // First value of a header, names compared ignoring ASCII case; nullptr when missing.
    const std::string* header(std::string_view name) const;
};

// What the server sends back for one request, and how.
struct Reply {
    unsigned status = 200;
    std::string reason{};           // empty: the usual phrase for the status
    std::vector<Header> headers{};  // in order; "content-length" is added unless present or disabled
    Content body{};                 // the body is [body_offset, body_offset + body_length) of it
    std::uint64_t body_offset = 0;
    std::optional<std::uint64_t> body_length{};  // none: to the end of the content
    bool content_length = true;                  // false: no content-length; the body ends when the server closes

    std::chrono::milliseconds head_delay{0};     // wait before sending the head
    bool silent = false;                         // never answer; keep the connection open
    bool drop = false;                           // close without answering
    std::optional<std::uint64_t> close_after{};  // close after this many body bytes
    std::optional<std::uint64_t> stall_after{};  // after this many body bytes send nothing more, stay open
    std::uint64_t rate = 0;                      // body bytes per second on this connection, 0 for no cap
    // Interim answers sent before the head, each a status line and an empty head ({100}: 100 Continue).
    std::vector<unsigned> interim{};
    // Above 0: the body goes "transfer-encoding: chunked" in chunks of this many bytes, each
    // chunk's size line saying `chunk_overstated` bytes more than it holds, then the last chunk.
    std::uint64_t chunked = 0;
    std::uint64_t chunk_overstated = 0;
    bool close = false;        // close after the response, saying "connection: close"
    bool stale_close = false;  // close after the response without saying so

    static Reply text(unsigned status, std::string body, std::vector<Header> headers = {});
    static Reply redirect(std::string location, unsigned status = 302);
};

using Handler = std::function<Reply(const Request&)>;

// How a file answers range requests.
enum class RangeMode {
    honour,            // 206 with the asked part; 416 when unsatisfiable; If-Range checked
    ignore,            // 200 with the whole file
    html_error,        // 200 with a small HTML page instead of the file
    wrong_start,       // 206 whose Content-Range and body start one byte after the asked start
    no_content_range,  // 206 with the asked part but without Content-Range
    unknown_total,     // 206 whose Content-Range total is "*"
};

struct FileSpec {
    Content content{};
    RangeMode ranges = RangeMode::honour;
    std::optional<std::string> etag{};  // sent as it is (quotes included)
    std::optional<std::string> last_modified{};
    std::optional<std::string> content_disposition{};
    std::vector<Header> headers{};  // sent after the others (digest headers, ...)

    // From the change_at-th request for this path on (1-based; 0: never), these replace the above.
    std::size_t change_at = 0;
    std::optional<std::string> changed_etag{};
    std::optional<std::string> changed_last_modified{};
    std::optional<Content> changed_content{};

    // Copied into every reply of this file.
    std::uint64_t rate = 0;
    std::optional<std::uint64_t> close_after{};
    std::optional<std::uint64_t> stall_after{};
    std::chrono::milliseconds head_delay{0};
    bool keep_alive = true;
};

// The standard answer of a file to a request: ranges, If-Range and 416 as the FileSpec says.
Reply serve_file(const FileSpec& spec, const Request& request);

enum class TlsFault {
    none,
    close_in_handshake,  // read the client's first bytes, then close
    silent_handshake,    // accept and never answer the handshake
};

struct ServerOptions {
    std::string address = "127.0.0.1";  // where it listens (port 0, read back)
    std::optional<CertKey> tls{};       // HTTPS when set
    TlsFault tls_fault = TlsFault::none;
    bool old_tls_only = false;                      // HTTPS in TLS 1.0 and 1.1 only, as a server not updated for years
    std::size_t max_connections = 0;                // concurrent connections beyond this are answered 503; 0: no limit
    std::optional<std::string> busy_retry_after{};  // "retry-after" of those 503 answers
};

// What one TLS client offered in its hello.
struct TlsHello {
    std::string server_name{};  // SNI, empty when none was sent
    std::vector<std::string> alpn{};
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    bool https() const;
    // "http://ADDRESS:PORT" + path (https:// for a TLS server); a non-empty `host` replaces the address.
    std::string url(std::string_view path, std::string_view host = {}) const;

    // Scripts for an exact path (the target without its query); a later call replaces an earlier one.
    // Paths without a script answer 404.
    void on(std::string path, Handler handler);
    void file(std::string path, FileSpec spec);
    void status(std::string path, unsigned status, std::vector<Header> headers = {});
    void redirect(std::string path, std::string location, unsigned status = 302);
    // path + "0" -> path + "1" -> ... -> path + (hops - 1) -> final_location: `hops` redirects in all.
    void redirect_chain(const std::string& path, std::size_t hops, std::string final_location);

    std::vector<Request> requests() const;
    std::vector<Request> requests_for(std::string_view path) const;
    std::vector<TlsHello> tls_hellos() const;
    std::size_t connections_accepted() const;
    std::size_t most_concurrent() const;  // most connections open at once so far

    // Replaces ServerOptions::max_connections for connections accepted from now on (0: no limit);
    // connections already open keep their answer.
    void set_max_connections(std::size_t n);
    // From now on every body goes at full speed, those being sent included: rate caps end.
    void lift_rates();

    // Resets every open connection (an RST, as a server that crashed or a middlebox sends);
    // the listener stays and takes new ones.
    void reset_connections();
    // An outage: the listener closes, so connection attempts are refused, and every open
    // connection is reset. come_back() listens again on the same port.
    void go_down();
    void come_back();

    // Closes the listening socket and every connection; idempotent.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 whose connection attempts are never answered: its listener's queue is
// full (backlog 0, one connection waiting), so the kernel drops every further SYN.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections (nothing listens there).
std::uint16_t refused_port();

}  // namespace wendaro::test
