#include "bridge/wire.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <ctime>

namespace wendaro {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
    header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
    // The body is limited by collect_body alone: a long announced length must still reach
    // the handler, which may refuse the request before reading its body.
    body_limit(boost::none);
    eager(false);
}

void RequestParser::collect_body(std::string* out, std::size_t limit) {
    body_ = out;
    body_limit_ = limit;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_str, boost::beast::string_view target,
                                    int version, boost::beast::error_code& ec) {
    if (target.size() > MAX_TARGET_BYTES) {
        fault_ = HeadFault::target_too_long;
        ec = http::error::bad_target;
        return;
    }
    version_ = version;
    request_.method = std::string(method_str);
    request_.target = std::string(target);
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name_string, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
    // Trailer fields of a chunked body are read and ignored: the head is what was handled,
    // and it must not change while its handler looks at it.
    if (is_header_done()) return;
    if (request_.headers.size() >= MAX_HEADER_FIELDS) {
        fault_ = HeadFault::too_many_fields;
        ec = http::error::header_limit;
        return;
    }
    request_.headers.push_back({std::string(name_string), std::string(value)});
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::beast::error_code& ec) {
    if (body_ == nullptr || (content_length && *content_length > body_limit_)) ec = http::error::body_limit;
}

std::size_t RequestParser::take_piece(boost::beast::string_view piece, boost::beast::error_code& ec) {
    if (body_ == nullptr || piece.size() > body_limit_ - body_->size()) {
        ec = http::error::body_limit;
        return 0;
    }
    body_->append(piece.data(), piece.size());
    return piece.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
    return take_piece(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
    return take_piece(body, ec);
}

std::optional<unsigned> automatic_status(const boost::beast::error_code& ec, HeadFault fault, std::string_view unread) {
    // Beast refuses the version 2.0 of the preface's request line; the connection was meant
    // for another protocol and gets no HTTP/1.1 reply.
    if (ec == http::error::bad_version && unread.starts_with(HTTP2_PREFACE_HEAD)) return std::nullopt;
    switch (fault) {
        case HeadFault::target_too_long: return 414;
        case HeadFault::too_many_fields: return 431;
        case HeadFault::none: break;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    // End of stream, a head cut short by it, the deadline and I/O errors end the connection
    // without a reply; every other parse error is a malformed head.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more)
        return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
    return std::nullopt;
}

namespace {

std::string status_line(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string s = "HTTP/1.1 " + std::to_string(status) + " ";
    s.append(reason.data(), reason.size());
    s += "\r\n";
    return s;
}

void add_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
}

}  // namespace

std::string serialize_reply(const Reply& reply, bool send_body, ConnectionHeader connection, std::string_view date) {
    std::string out = status_line(reply.status);
    for (const auto& h : reply.headers) add_field(out, h.name, h.value);
    const bool has_body = reply.status != 204 && reply.status != 304 && reply.status >= 200;
    if (has_body) add_field(out, "content-length", std::to_string(reply.body.size()));
    if (connection == ConnectionHeader::close) add_field(out, "connection", "close");
    if (connection == ConnectionHeader::keep_alive) add_field(out, "connection", "keep-alive");
    add_field(out, "date", date);
    out += "\r\n";
    if (has_body && send_body) out += reply.body;
    return out;
}

std::string automatic_reply(unsigned status, std::string_view date) {
    Reply r;
    r.status = status;
    return serialize_reply(r, false, ConnectionHeader::close, date);
}

std::string http_date(std::chrono::system_clock::time_point t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace wendaro
