// HTTP/1.1 connections to download servers: opening one over a route (name resolution on the
// blocking pool, attempts raced 250 ms apart, TLS with verification always on), sending a request
// with redirects on a caller-owned connection slot, and reading the response body piece by piece.
//
// Thread: every coroutine here runs on its caller's executor, which must be a strand or a
// one-thread context (a download's task and its workers share one strand); the connection
// attempts of one opening run as tasks of their own on that same executor. A connection belongs
// to whoever holds it (a slot); it carries one request at a time, and its I/O runs in the
// coroutine that sends the request or reads the body. There is no driver task: a connection that
// rests in a slot is judged closed when its socket shows data or the end of the stream.
#pragma once

#include "engine/decode.hpp"
#include "engine/errors.hpp"
#include "engine/request.hpp"
#include "net/lib.hpp"
#include "platform/os/pipe_buffer.hpp"
#include "platform/base/result.hpp"
#include "platform/base/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

struct HeaderField {
    std::string name;  // lower case
    std::string value;
    bool operator==(const HeaderField&) const = default;
};

// A response head: status and headers in the order received.
struct HttpResponse {
    unsigned status = 0;
    std::vector<HeaderField> headers;
    // The first value of a header (name in lower case), or nullptr.
    const std::string* find(std::string_view name) const;
};

class HttpConnection {
public:
    struct Io;
    HttpConnection(RequestTarget target, std::unique_ptr<Io> io);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    RequestTarget target;        // where it was opened to; the host as the link holds it
    std::uint32_t requests = 0;  // response heads received on it

    // False once the connection failed, timed out, was told to close, holds an unread body,
    // or its socket shows that the server closed it or sent bytes nobody asked for.
    bool usable() const;
    Io& io() { return *io_; }

private:
    std::unique_ptr<Io> io_;
};

// A caller-owned place for one connection: empty, or the connection to reuse.
using ConnectionSlot = std::unique_ptr<HttpConnection>;

// Opens one connection to the origin of `link` over the route `binding` (none: the system route),
// resolving on the pool and trusting the TLS configuration of `config.runtime`, which must be set.
// Errors: InvalidUrl, Network (resolution, no usable address, every attempt failed), Tls,
// TimedOut "TLS handshake".
boost::asio::awaitable<Result<ConnectionSlot, EngineError>> open_connection(std::optional<BindTarget> binding, Url link,
                                                                            ClientConfig config);

// The body of a connect-ahead task: owns its copies, opens one connection.
boost::asio::awaitable<Result<ConnectionSlot, EngineError>> connect_ahead(std::optional<BindTarget> binding, Url link,
                                                                          ClientConfig config);

// The connection race over an ordered address list: attempts start 250 ms apart, or at once
// after a failure; the first to connect wins and the others are cancelled. Error: Network.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, EngineError>> race_connect(
    std::optional<BindTarget> binding, std::vector<boost::asio::ip::tcp::endpoint> addresses,
    std::chrono::milliseconds connect_timeout);

// Whether a hop to `hop` may carry the credentials of a download whose origin is `origin`:
// the same host (ignoring ASCII case), the same port or http:80 upgraded to https:443, and no
// step down from https to http.
bool may_send_credentials(const RequestTarget& origin, const RequestTarget& hop);

struct SentResponse {
    HttpResponse response;  // its body is still unread, in the connection left in the slot
    Url url;                // the link that answered, after redirects
};

// Sends a GET for `link` on the connection in `slot` (reused when it fits, else a new one),
// resends once when a reused connection turns out dead, and follows up to 10 redirects.
// Errors: those of open_connection and build_request, TimedOut "response headers", Http,
// InvalidUrl, UnexpectedResponse "refused a redirect to a local address", TooManyRedirects.
boost::asio::awaitable<Result<SentResponse, EngineError>> send_request(const std::optional<BindTarget>& binding,
                                                                       ConnectionSlot& slot, const Url& link,
                                                                       const ClientConfig& config,
                                                                       const std::optional<RangeSpec>& range);

// One read of the current response's body.
struct BodyRead {
    // full (splice_body only): the pipe takes no more bytes although the socket has some; hand
    // it on and go on with an empty one.
    enum class Kind : std::uint8_t { data, end, timed_out, failed, full };
    Kind kind = Kind::end;
    std::size_t size = 0;  // data: bytes placed at the start of the buffer
    std::string error;     // failed: the client's text
};

// Waits at most `timeout` for the next piece of the body of the response last received on
// `connection` and places up to out.size() bytes of it in `out`. After timed_out or failed the
// connection is closed; after end it may carry the next request.
boost::asio::awaitable<BodyRead> read_body(HttpConnection& connection, std::span<char> out,
                                           std::chrono::milliseconds timeout);

// From now on read_body hands out the body of the response last received on `connection`
// decoded from `coding`; a damaged stream, or one that the body ends before its end, fails
// the read. Such a body is never spliced.
void decode_body(HttpConnection& connection, ContentCoding coding);

// Whether the body of the response last received on `connection` comes in chunks
// ("transfer-encoding: chunked").
bool body_is_chunked(HttpConnection& connection);

// Whether the rest of the current body can go from the socket into a pipe without passing
// through user space: a plain-TCP body of known length with none of it read ahead.
bool can_splice(HttpConnection& connection);
// Bytes that have arrived on the connection's socket and are not read yet (for TLS, as sent).
std::size_t bytes_waiting(HttpConnection& connection);
// As read_body, but moves all the bytes there are, up to `max` (and the pipe's room), into
// `pipe` and commits them there. When none are there it sleeps until `low_water` bytes (at most
// what was asked for) have arrived or the body ends, or, when fewer have come, for at most a
// quarter of a second. The time-out is the connection's data deadline: a body that goes
// `timeout` without bringing 4 KiB or a wake-up at its mark ends with timed_out, after the bytes
// that came meanwhile were handed over by one more read. Only when can_splice holds.
boost::asio::awaitable<BodyRead> splice_body(HttpConnection& connection, PipeBuffer& pipe, std::size_t max,
                                             std::size_t low_water, std::chrono::milliseconds timeout);

}  // namespace wendaro
