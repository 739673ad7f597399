/*
 * Implements the blocking client with plain POSIX socket calls. Bytes from the server pile up in
 * `pending_`; read_response cuts one reply at a time from it, and read_until_closed takes
 * everything that is left. Every read goes through fill, which polls only for the time left before
 * a single deadline set per call, so the timeout bounds a whole reply rather than each read. Once
 * recv reports end of stream, `closed_` stays set and later fills fail at once. A failed socket,
 * bind or connect leaves `fd_` at -1, so connected() is false and sends fail.
 */
#include "tests/support/raw_http_client.hpp"

#include "platform/base/ascii.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace wendaro::test {

namespace {

// Throws std::invalid_argument when the text is not dotted IPv4. Port 0, used when binding a
// source address, lets the kernel pick the local port.
sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::invalid_argument("bad address " + address);
    return a;
}

}  // namespace

// Scans in wire order, so when a header is repeated the first one wins.
std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> RawResponse::names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(ascii_lower(h.first));
    return out;
}

RawHttpClient::RawHttpClient(std::uint16_t port, const std::string& source)
    : RawHttpClient("127.0.0.1", port, source) {}

// Binding `source` with port 0 before connecting fixes the local address but leaves the local port
// to the kernel. On any failure the descriptor is closed and `fd_` stays -1.
RawHttpClient::RawHttpClient(const std::string& address, std::uint16_t port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (!source.empty()) {
        auto s = ipv4(source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
            ::close(fd);
            return;
        }
    }
    connect_socket(fd, address, port);
}

// A negative `socket` leaves the client unconnected. Otherwise connect_socket takes it over and
// closes it if the connection fails.
RawHttpClient::RawHttpClient(int socket, std::uint16_t port) {
    if (socket >= 0) connect_socket(socket, "127.0.0.1", port);
}

void RawHttpClient::connect_socket(int fd, const std::string& address, std::uint16_t port) {
    auto a = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
    }
    // TCP_NODELAY makes each send leave at once instead of waiting to be coalesced with later
    // bytes.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
}

RawHttpClient::~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE, and EINTR only retries.
bool RawHttpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Does one successful recv per call, not repeated reads until the deadline; callers loop until
// what they need is in `pending_`. The time left is rounded down to whole milliseconds, so less
// than 1 ms counts as timed out. A recv of 0 or an error marks the connection closed for good.
bool RawHttpClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || fd_ < 0) return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// One deadline covers both head and body. Bytes past the end of this reply stay in `pending_` for
// the next call, so pipelined replies come out one by one.
std::optional<RawResponse> RawHttpClient::read_response(std::chrono::milliseconds timeout, bool to_head) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    RawResponse r;
    std::string_view head(pending_.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, and the status is the three digits at offset 9.
    if (status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    // Each header line is split at its first colon and leading spaces of the value are dropped,
    // trailing ones kept. A line with no colon becomes a name with an empty value.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        auto colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
    }
    std::size_t length = 0;
    // Without content-length the body is taken as empty. Replies to HEAD and 204 replies get no
    // body even when the header is present.
    if (auto cl = r.header("content-length"); cl && r.status != 204 && !to_head) length = std::stoul(*cl);
    // Example: the head ends at 40, so the body starts at 44, and a content-length of 5 needs 49
    // bytes buffered.
    const std::size_t body_start = head_end + 4;
    while (pending_.size() < body_start + length)
        if (!fill(deadline)) return std::nullopt;
    r.body = pending_.substr(body_start, length);
    pending_.erase(0, body_start + length);
    return r;
}

// Reads until close, error or deadline; the returned flag tells a close apart from the other two.
// Any partial reply still in `pending_` is returned as well.
std::pair<std::string, bool> RawHttpClient::read_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {}
    // The clear after the move leaves `pending_` empty, since a moved-from string is only
    // guaranteed to be valid.
    std::string got = std::move(pending_);
    pending_.clear();
    return {got, closed_};
}

// Content-Length is written when there is a body or `length` is set, and `length` takes precedence
// over the body's size. Example: body "abc" with length 10 announces 10 bytes but sends 3.
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::optional<std::size_t> length) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
    if (!body.empty() || length)
        out.append("Content-Length: ").append(std::to_string(length.value_or(body.size()))).append("\r\n");
    out.append("\r\n").append(body);
    return out;
}

}  // namespace wendaro::test
