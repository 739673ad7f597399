// A blocking HTTP/1.1 client on a plain socket for tests that must see exactly what a server
// writes: replies in wire order, header names as sent, and whether the server closed the
// connection without writing anything. Every wait is bounded.
//
// Thread: one client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro::test {

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
    std::string body;
    // The first value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The header names in wire order, lower-cased.
    std::vector<std::string> names() const;
};

class RawHttpClient {
public:
    // Connects to 127.0.0.1:port, or from `source` (an IPv4 address of this machine) when given.
    explicit RawHttpClient(std::uint16_t port, const std::string& source = {});
    // Connects to `address`:port (IPv4 text).
    RawHttpClient(const std::string& address, std::uint16_t port, const std::string& source);
    // Connects `socket`, an IPv4 TCP socket made elsewhere (by another account, say), to
    // 127.0.0.1:port; the client owns it from now on, connected or not.
    RawHttpClient(int socket, std::uint16_t port);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of `bytes`; false when the connection is gone.
    bool send(std::string_view bytes);
    // The next reply (a reply to HEAD or with 204 has no body); nothing when the connection
    // closed or the time ran out before a whole reply came.
    std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             bool to_head = false);
    // Waits until the server closes the connection; returns the bytes that came meanwhile and
    // whether it closed within `timeout`.
    std::pair<std::string, bool> read_until_closed(std::chrono::milliseconds timeout);

    int fd() const { return fd_; }

private:
    // Connects `fd` and keeps it; closes it when the connection fails.
    void connect_socket(int fd, const std::string& address, std::uint16_t port);
    // Reads what is there within `deadline`; false on close, error or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

// A request in wire form: "METHOD target HTTP/1.1", the headers in order, then the body with
// its content-length (left out when `body` is empty and `length` is not given).
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {},
                         std::optional<std::size_t> length = std::nullopt);

}  // namespace wendaro::test
