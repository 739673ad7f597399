// The bridge's HTTP/1.1 framing: a request parser with the bridge's limits, the automatic
// replies for request heads that break them, and the reply's bytes.
//
// Thread: none; a parser belongs to the connection task that reads with it.
#pragma once

#include "bridge/request.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace wendaro {

// Bytes of a request head (request line and header fields); a longer head is answered 431.
inline constexpr std::size_t MAX_HEAD_BYTES = 417'792;
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// Bytes of a request target; a longer one is answered 414.
inline constexpr std::size_t MAX_TARGET_BYTES = 65'534;

// Why a request head was refused beyond Beast's own syntax errors.
enum class HeadFault : std::uint8_t { none, too_many_fields, target_too_long };

// How the HTTP/2 connection preface begins: the part a request-head reader sees.
inline constexpr std::string_view HTTP2_PREFACE_HEAD = "PRI * HTTP/2.0\r\n\r\n";

// Parses one request (a new parser for every request). The head is collected into
// request(); the body is handed to the collector set with collect_body, counted against its
// limit piece by piece.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    Request& request() { return request_; }
    HeadFault fault() const { return fault_; }
    int http_version() const { return version_; }  // 10 or 11
    // Body pieces go to `out` from now on; one that would take it past `limit` bytes fails
    // the parse with http::error::body_limit.
    void collect_body(std::string* out, std::size_t limit);

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    std::size_t take_piece(boost::beast::string_view piece, boost::beast::error_code& ec);

    Request request_;
    HeadFault fault_ = HeadFault::none;
    int version_ = 11;
    std::string* body_ = nullptr;
    std::size_t body_limit_ = 0;
};

// The automatic reply status for a request head that could not be read: 400 (malformed),
// 414 (target too long) or 431 (head too large, too many fields); nothing when the
// connection is to be closed without a reply (time-out, end of stream, I/O error, the HTTP/2
// connection preface, seen at the start of `unread`, the bytes the parser left unused).
std::optional<unsigned> automatic_status(const boost::beast::error_code& ec, HeadFault fault, std::string_view unread);

// The reply's bytes: status line, the reply's headers in order, then content-length (not
// for 204), "connection: close" or "connection: keep-alive" when asked for, and date;
// the body unless `send_body` is false (HEAD) or the status is 204.
enum class ConnectionHeader : std::uint8_t { none, close, keep_alive };
std::string serialize_reply(const Reply& reply, bool send_body, ConnectionHeader connection, std::string_view date);

// An automatic reply: no body, then the connection is closed.
std::string automatic_reply(unsigned status, std::string_view date);

// IMF-fixdate: "Tue, 15 Dec 2026 18:47:09 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace wendaro
