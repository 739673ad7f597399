/*
 * Learns what a download needs before it is split into ranges. probe sends a GET for bytes 0-0
 * through probe_request, which retries once without a range when the answer looks like a refusal.
 * probe_info_from_headers then turns that answer into size, range support, validators, file name
 * and announced SHA-256. When ranges work, probe drains the one byte so the connection can be
 * reused, and asks for bytes 1-1 to see whether the strong entity tag stays the same. The header
 * readers all go through header_text and parse_u64, so an odd value yields none rather than an
 * error. sample_range_request fetches an exact span on a slot of its own and checks its length.
 */
#include "engine/probe.hpp"

#include "engine/name.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/hex.hpp"

#include <algorithm>
#include <vector>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
// Upper bound for a delay taken from Retry-After: a value of 3600 becomes 120 seconds.
constexpr std::chrono::seconds retry_after_cap{120};
// How long probe waits for the single byte of the bytes=0-0 body to arrive and end before it gives
// up on reusing the connection.
constexpr std::chrono::milliseconds probe_body_wait{2000};

// Accepts exactly 64 hexadecimal digits after trimming and lower-cases them, the form
// ProbeInfo::checksum holds; any other length or any non-hex character gives none.
std::optional<std::string> hex_sha256(std::string_view value) {
    value = trim_ascii_space(value);
    if (value.size() != 64) return std::nullopt;
    std::string out;
    for (char c : value) {
        char l = ascii_lower(c);
        if (!is_hex_digit(l)) return std::nullopt;
        out += l;
    }
    return out;
}

// "sha-256=:BASE64:" items of a repr-digest or digest value.
std::optional<std::string> digest_sha256(std::string_view value) {
    // Walks the comma-separated items one at a time. An item that is not sha-256, or that does not
    // decode to 32 bytes, is skipped, so a later valid item can still win.
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        // When no comma is left the remainder becomes empty, which ends the loop after this item.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos || !ascii_iequals(trim_ascii_space(item.substr(0, eq)), "sha-256")) continue;
        std::string_view encoded = trim_ascii_space(item.substr(eq + 1));
        while (!encoded.empty() && encoded.front() == ':') encoded.remove_prefix(1);
        while (!encoded.empty() && encoded.back() == ':') encoded.remove_suffix(1);
        // The colons around the Base64 text are stripped first. 32 bytes is the length of a
        // SHA-256 digest, and any other length is passed over.
        auto bytes = base64_decode(encoded);
        if (bytes && bytes->size() == 32) return to_hex(*bytes);
    }
    return std::nullopt;
}

// Only a strong tag is kept, because a weak one (the W/ prefix) cannot validate byte ranges. A
// value shorter than two characters cannot hold a quoted tag and is dropped.
std::optional<std::string> strong_etag(const HttpResponse& response) {
    auto text = header_text(response, "etag");
    if (!text) return std::nullopt;
    std::string_view t = trim_ascii_space(*text);
    if (t.size() < 2 || t.starts_with("W/")) return std::nullopt;
    return std::string(t);
}

// Reads and drops the rest of a body of at most `most` bytes within `timeout`; true when it ended.
boost::asio::awaitable<bool> drain_body(HttpConnection& connection, std::size_t most,
                                        std::chrono::milliseconds timeout) {
    // One deadline covers the whole drain, so each read gets only the time still left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // One extra byte of room lets a body longer than `most` be seen: with most = 1, a second byte
    // brings got to 2 and the drain reports false.
    std::vector<char> buffer(most + 1);
    std::size_t got = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return false;
        BodyRead r = co_await read_body(connection, std::span<char>(buffer).subspan(got), left);
        if (r.kind == BodyRead::Kind::end) co_return true;
        // A timeout or a failed read leaves the connection in an unknown state, so the drain
        // reports false.
        if (r.kind != BodyRead::Kind::data) co_return false;
        got += r.size;
        if (got > most) co_return false;
    }
}

// The total after the last "/" of "content-range" is 0: the answer of an empty file.
bool empty_total(const HttpResponse& response) {
    auto range = header_text(response, "content-range");
    if (!range) return false;
    auto slash = range->rfind('/');
    // A total of "*" or any non-number parses to none, which does not compare equal to 0, so only
    // an explicit "/0" counts.
    return slash != std::string::npos && parse_u64(std::string_view(*range).substr(slash + 1)) == 0u;
}

// An answer to "bytes=0-..." that a plain request may put right: a server that does not take
// ranges, or one that cannot say that a file is empty (a 416 without "*/0", as node's
// http-server sends, or a 206 of an empty file, "bytes 0--1/0" from webfsd).
bool refuses_the_range(const HttpResponse& response) {
    // These statuses often mean the Range header was not understood or not allowed. Any other
    // status, 200 included, is taken as it stands.
    switch (response.status) {
        case 400:
        case 403:
        case 405:
        case 501: return true;
        // A 416 with "/0" is a real answer: the file is empty, and probe_info_from_headers turns
        // it into size 0.
        case 416: return !empty_total(response);
        // A 206 that claims a total of 0 cannot carry a valid range, so a plain request is tried
        // to learn the file.
        case 206: return empty_total(response);
        default: return false;
    }
}

}  // namespace

// Builds the value digit by digit and checks before each step that value * 10 + digit still fits.
// "18446744073709551615" passes, while "18446744073709551616" fails at its last digit.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    text = trim_ascii_space(text);
    // Only a plus sign may lead. A "-", or nothing after the plus, gives none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 bytes.
    text = trim_ascii_space(text);
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Separators are checked at fixed offsets: a comma and a space at 3, spaces at 7, 11 and 16,
    // colons at 19 and 22, and " GMT" as the last four bytes.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    // The weekday only has to be one of the seven names; the date is built from day, month and
    // year alone.
    if (std::find(std::begin(days), std::end(days), text.substr(0, 3)) == std::end(days)) return std::nullopt;
    const auto month = std::find(std::begin(months), std::end(months), text.substr(8, 3));
    if (month == std::end(months)) return std::nullopt;
    // Reads n decimal digits at a fixed offset and gives none on any non-digit. With at most four
    // digits the value cannot overflow.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        unsigned v = 0;
        for (char c : text.substr(at, n)) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        return v;
    };
    const auto day = digits(5, 2), year = digits(12, 4), h = digits(17, 2), m = digits(20, 2), sec = digits(23, 2);
    // Hour, minute and second are bounded here. The day is checked against its month and year by
    // date.ok() below, so "31 Feb" is rejected there.
    if (!day || !year || !h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                           std::chrono::month(static_cast<unsigned>(month - std::begin(months)) + 1),
                                           std::chrono::day(*day)};
    if (!date.ok()) return std::nullopt;
    // "Sun, 06 Nov 1994 08:49:37 GMT" becomes midnight of that day plus 8 h, 49 min and 37 s.
    return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

// Every header reader in this file goes through here, so a header with a byte outside the allowed
// set counts as missing rather than as a parse error.
std::optional<std::string> header_text(const HttpResponse& response, std::string_view name) {
    const std::string* value = response.find(name);
    if (value == nullptr) return std::nullopt;
    bool visible = std::all_of(value->begin(), value->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7e) || u == '\t';
    });
    if (!visible) return std::nullopt;
    return *value;
}

std::optional<std::chrono::seconds> parse_retry_after(const HttpResponse& response) {
    auto text = header_text(response, "retry-after");
    if (!text) return std::nullopt;
    auto seconds = parse_u64(*text);
    if (!seconds) return std::nullopt;
    // The cap is applied to the 64-bit number before it becomes a duration, so a huge value cannot
    // overflow the seconds count.
    return std::chrono::seconds(std::min<std::uint64_t>(*seconds, retry_after_cap.count()));
}

// Accepts "bytes 0-0/100" and also "bytes=0-0/100", since spaces and "=" after the unit are
// skipped alike.
std::optional<ContentRange> parse_content_range(const HttpResponse& response) {
    auto text = header_text(response, "content-range");
    if (!text) return std::nullopt;
    std::string_view t = trim_ascii_space(*text);
    if (!t.starts_with("bytes")) return std::nullopt;
    t.remove_prefix(5);
    while (!t.empty() && (t.front() == ' ' || t.front() == '=')) t.remove_prefix(1);
    auto slash = t.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view range = t.substr(0, slash);
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(range.substr(0, dash));
    auto end = parse_u64(range.substr(dash + 1));
    if (!start || !end) return std::nullopt;
    return ContentRange{*start, *end, parse_u64(t.substr(slash + 1))};
}

std::optional<std::uint64_t> content_length(const HttpResponse& response) {
    auto text = header_text(response, "content-length");
    if (!text) return std::nullopt;
    return parse_u64(*text);
}

// A header that is present but malformed does not stop the search: a 63-digit x-checksum-sha256
// falls through to repr-digest and digest.
std::optional<std::string> announced_sha256(const HttpResponse& response) {
    for (const char* name : {"x-checksum-sha256", "x-amz-meta-sha256", "x-goog-meta-sha256"}) {
        if (auto text = header_text(response, name))
            if (auto hex = hex_sha256(*text)) return hex;
    }
    for (const char* name : {"repr-digest", "digest"}) {
        if (auto text = header_text(response, name))
            if (auto hex = digest_sha256(*text)) return hex;
    }
    return std::nullopt;
}

std::optional<std::string> content_coding(const HttpResponse& response) {
    // Reads the raw header rather than header_text, so a value with unusual bytes still counts as
    // a coding instead of being taken for identity.
    const std::string* value = response.find("content-encoding");
    if (value == nullptr) return std::nullopt;
    const std::string_view coding = trim_ascii_space(*value);
    // An empty value, or "identity" in any case, means the body is the file as stored.
    if (coding.empty() || ascii_iequals(coding, "identity")) return std::nullopt;
    return std::string(coding);
}

std::optional<std::string> answer_file_name(const HttpResponse& response, const Url& url) {
    std::optional<std::string> name;
    if (auto disposition = header_text(response, "content-disposition"))
        name = filename_from_content_disposition(*disposition);
    // The URL is also used when content-disposition is present but yields no name.
    if (!name) name = name_from_url(url);
    return name;
}

EngineError server_answered(const HttpResponse& response) {
    std::optional<std::chrono::milliseconds> delay;
    // A readable Retry-After becomes the delay carried in the error; without one the delay is
    // none.
    if (auto seconds = parse_retry_after(response)) delay = *seconds;
    return EngineError::server_answered(static_cast<std::uint16_t>(response.status), delay);
}

boost::asio::awaitable<Result<SentResponse, EngineError>> probe_request(ConnectionSlot& slot, const Url& link,
                                                                        const ClientConfig& config,
                                                                        const std::optional<BindTarget>& binding,
                                                                        std::optional<std::uint64_t> last) {
    WENDARO_CO_TRY(SentResponse sent,
                   co_await send_request(binding, slot, link, config, RangeSpec{0, last, std::nullopt}));
    if (!refuses_the_range(sent.response)) co_return sent;
    // Emptying the slot makes the plain request open a new connection instead of reusing one that
    // may still hold the refused answer's body.
    slot.reset();
    co_return co_await send_request(binding, slot, link, config, std::nullopt);
}

// Validators, name and checksum are filled first, so they are set for every status that gives a
// ProbeInfo. Size and range support are then decided by status: a 416 with "/0" is an empty file,
// any other non-2xx becomes ServerAnswered, a coded 206 is not resumable, a 206 whose
// Content-Range matches the request is resumable, and any other 2xx gives a length only when it is
// the file's own.
Result<ProbeInfo, EngineError> probe_info_from_headers(const Url& asked, const SentResponse& sent, bool bounded,
                                                       std::uint64_t requested_last) {
    const HttpResponse& response = sent.response;
    ProbeInfo info;
    // The name comes from the answer and the final URL after redirects first, and only then from
    // the link that was asked for.
    info.file_name = answer_file_name(response, sent.url);
    if (!info.file_name) info.file_name = name_from_url(asked);
    info.url = sent.url;
    info.etag = strong_etag(response);
    info.last_modified = header_text(response, "last-modified");
    // A date is a strong validator only when the file was not changed again within the second
    // it names: the answer must come at least a second later. It never stands in for an entity
    // tag, not even a weak one (Apache calls a date weak for a minute after the change, its tag
    // only for a second).
    if (info.last_modified && !response.find("etag")) {
        const auto modified = parse_http_date(*info.last_modified);
        const auto date = header_text(response, "date");
        const auto now = date ? parse_http_date(*date) : std::nullopt;
        // With Last-Modified 10:00:00 and Date 10:00:01 the date is strong. The same second, or a
        // missing or unparsable Date, leaves it weak.
        info.last_modified_strong = modified && now && *now - *modified >= std::chrono::seconds(1);
    }
    info.checksum = announced_sha256(response);

    if (response.status == 416) {
        // A 416 without a "/0" total is passed back as the server's own answer.
        if (!empty_total(response)) return server_answered(response);
        info.size = 0;
        info.resumable = false;
        return info;
    }
    if (response.status < 200 || response.status > 299) return server_answered(response);
    if (response.status == 206 && content_coding(response)) {
        // The server compresses its range answers although identity was asked for: the file
        // cannot be put together from ranges, so it is fetched whole on one connection.
        info.resumable = false;
        return info;
    }
    if (response.status == 206) {
        auto range = parse_content_range(response);
        // The range must start at byte 0 and name a nonzero total; the nonzero check also keeps
        // total - 1 below from wrapping.
        bool usable = range && range->total && *range->total != 0 && range->start == 0;
        if (usable) {
            // When bytes 0-0 of a 100-byte file were asked for, expected_last is min(0, 99) = 0.
            // Without a bound it is 99.
            std::uint64_t expected_last = bounded ? std::min(requested_last, *range->total - 1) : *range->total - 1;
            // A server that serves ranges loosely (BusyBox httpd) answers "bytes=0-0" with
            // everything from 0 to the end: more than asked, within the file, is still a range.
            usable = bounded ? range->end >= expected_last && range->end < *range->total : range->end == expected_last;
        }
        if (!usable) return EngineError::unexpected_response("unusable Content-Range in probe");
        info.size = *range->total;
        info.resumable = true;
    } else {
        // A coded body's length is not the file's, unless the file itself is stored so.
        auto coding = content_coding(response);
        auto known = coding ? known_content_coding(*coding) : std::nullopt;
        // With a coding, the length counts only when the coding is known and file_is_coded, given
        // the file name and content-type, says yes. An unknown coding never yields a size.
        const bool as_sent = !coding || (known && file_is_coded(*known, info.file_name.value_or(""),
                                                                header_text(response, "content-type").value_or("")));
        if (as_sent) info.size = content_length(response);
        // Any 2xx other than 206 means no range was served, so the file can only be fetched whole.
        info.resumable = false;
    }
    return info;
}

boost::asio::awaitable<Result<ProbeInfo, EngineError>> probe(const Url& link, const ClientConfig& config,
                                                             const std::optional<BindTarget>& binding) {
    ConnectionSlot slot;
    // last = 0 asks for the single byte 0, and bounded = true with requested_last 0 describes that
    // same request below.
    WENDARO_CO_TRY(SentResponse first, co_await probe_request(slot, link, config, binding, 0));
    WENDARO_CO_TRY(ProbeInfo info, probe_info_from_headers(link, first, true, 0));
    // Without range support there is no byte left to drain and no second range to ask for.
    if (!info.resumable) co_return info;
    // The one byte of bytes=0-0; a connection whose body does not end at once is not reused.
    if (!slot || !co_await drain_body(*slot, 1, probe_body_wait)) slot.reset();
    // Two bytes at least are needed so that bytes=1-1 lies inside the file.
    if (info.etag && info.size && *info.size >= 2) {
        auto second = co_await send_request(binding, slot, info.url, config, RangeSpec{1, 1, std::nullopt});
        // A failed second request leaves the tag in place but unconfirmed. An answer with a
        // different tag, or with no strong tag, drops it, because the tag did not hold across two
        // requests.
        if (second) {
            auto again = strong_etag(second->response);
            if (again && *again == *info.etag) {
                info.etag_confirmed = true;
            } else {
                info.etag.reset();
            }
        }
    }
    co_return info;
}

boost::asio::awaitable<Result<std::string, EngineError>> sample_range_request(const std::optional<BindTarget>& binding,
                                                                              std::uint64_t start, std::uint64_t len,
                                                                              const Url& link,
                                                                              const ClientConfig& config) {
    // len must be at least 1, and start + len - 1 must fit in 64 bits: start 2^64 - 2 with len 3
    // is rejected.
    if (len == 0 || start > UINT64_MAX - (len - 1)) co_return EngineError::unexpected_response("short sample");
    ConnectionSlot slot;
    WENDARO_CO_TRY(SentResponse sent,
                   co_await send_request(binding, slot, link, config, RangeSpec{start, start + len - 1, std::nullopt}));
    if (sent.response.status < 200 || sent.response.status > 299) co_return server_answered(sent.response);
    // Any other 2xx, such as 200, means the server sent something other than the asked range.
    if (sent.response.status != 206) co_return EngineError::unexpected_response("no range support");
    // A coded 206 body is not a byte range of the file, so its bytes cannot be compared.
    if (auto coding = content_coding(sent.response))
        co_return EngineError::unexpected_response("206 with content coding " + *coding);

    // At most len + 1 bytes are read: one more than asked is enough to call the body too long.
    std::string body;
    // The buffer is capped at 256 KiB, so a larger sample is read in several passes.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(len + 1, 256 * 1024)));
    // One deadline of header_timeout covers every read of the body.
    auto deadline = std::chrono::steady_clock::now() + config.header_timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return EngineError::timed_out("sample");
        // Room shrinks as the body grows so the total never passes len + 1: with len 10 and 8
        // bytes already read, at most 3 more are read.
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len + 1 - body.size()));
        BodyRead r = co_await read_body(*slot, std::span<char>(buffer.data(), room), left);
        if (r.kind == BodyRead::Kind::timed_out) co_return EngineError::timed_out("sample");
        if (r.kind == BodyRead::Kind::failed) co_return EngineError::http(r.error);
        if (r.kind == BodyRead::Kind::end) break;
        body.append(buffer.data(), r.size);
        if (body.size() > len) break;
    }
    // An early end leaves fewer than len bytes, and an extra byte makes len + 1; both fail here as
    // "short sample".
    if (body.size() != len) co_return EngineError::unexpected_response("short sample");
    co_return body;
}

}  // namespace wendaro
