/*
 * Parses URL text into a Url and writes it back out, following the URL Standard's basic parser.
 * parse_url first preprocesses the input: it trims it, drops tabs and newlines, and replaces bytes
 * that are not UTF-8. A Parser then walks the result one byte at a time, plus a final eof, through
 * one method per State, and fills a Parts record whose path is a vector of segments. url_of joins
 * those segments into the Url's single path string, and parts_of splits a base Url back into Parts
 * when a relative input is resolved. Hosts go through parse_host, which handles bracketed IPv6,
 * opaque hosts of non-special schemes, and for special schemes percent-decoding, IDNA through
 * libidn2 and IPv4 detection. Percent-encoding uses six encode sets, precomputed into lookup
 * tables at compile time.
 */
#include "platform/base/url.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <vector>

namespace wendaro {
namespace {

// Sentinel for "no byte": bytes are read as unsigned char into int, so they range over 0..255 and
// never equal -1.
constexpr int eof = -1;

// The underlying value of each enumerator indexes encode_tables, so the order here must match
// encode_set_count and the table-building loop.
enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

// Bytes outside printable ASCII (C0 controls, DEL and every byte from 0x80 up) are in every set.
// The sets nest: special_query and path both contain query, and userinfo contains path. For
// example, '?' is encoded in path but not in query, and ' ' is encoded in every set except
// c0_control.
constexpr bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_encode_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            // The range '[' to '^' covers '[', '\\', ']' and '^'. '%' is in none of the sets, so
            // existing escapes pass through unchanged.
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Must equal the number of EncodeSet enumerators, because the tables cast each index from 0 to 5
// back to EncodeSet.
constexpr std::size_t encode_set_count = 6;

// One table per set, so encoding a byte is one lookup.
constexpr auto encode_tables = [] {
    // Built inside a constexpr lambda, so the 6×256 flags exist at compile time; this needs
    // in_encode_set to stay constexpr.
    std::array<std::array<bool, 256>, encode_set_count> tables{};
    for (std::size_t set = 0; set < encode_set_count; ++set)
        for (std::size_t c = 0; c < 256; ++c)
            tables[set][c] = in_encode_set(static_cast<unsigned char>(c), static_cast<EncodeSet>(set));
    return tables;
}();

// Writes an escape with uppercase hex digits, high nibble first. For example, 0xE9 in any set
// becomes "%E9", and ' ' in the path set becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (encode_tables[static_cast<std::size_t>(set)][c]) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

// The reserve is only a lower bound: each encoded byte takes three characters, so the string may
// still grow.
std::string encode_all(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) append_encoded(out, c, set);
    return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// `c` is a byte [0, 256) or eof.
bool is_hex(int c) { return c != eof && is_hex_digit(static_cast<char>(c)); }
// parse_ipv4_number also calls this for decimal and octal digits, which it has already checked
// with is_digit or a '0'..'7' test.
int hex_value(int c) { return hex_digit_value(static_cast<char>(c)); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is special but has no default port.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Used for the opaque hosts of non-special schemes. '%' is allowed here because these hosts are
// encoded, not decoded.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Adds all C0 controls, '%' and DEL. It is checked on the ASCII result after IDNA, so a '%' that
// is still there after percent-decoding fails.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Functions returning Result turn the Error into a failure.
Error fail(std::string_view text) { return Error{std::string(text)}; }

// ---- hosts ----

struct Host {
    // none means the URL has no host, and href then writes no "//". An opaque kind with empty text
    // is an empty host that still prints "//".
    HostKind kind = HostKind::none;
    // Already serialized: brackets for IPv6, dotted decimal for IPv4, lowercase ASCII for domains.
    std::string text;
};

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' + std::to_string((a >> 8) & 0xFF) +
           '.' + std::to_string(a & 0xFF);
}

// Always returns at least one part and keeps empty parts: "a..b." gives {"a","","b",""}, and ""
// gives {""}.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x); values
// above 2^32 saturate, which is out of range for every position.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part fails, so "1..2" is not an address.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves s empty, so the loop is skipped and the value is 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        const int c = static_cast<unsigned char>(ch);
        const bool ok = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
        if (!ok) return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(hex_value(c));
        // The cap keeps value*radix+digit far from uint64 overflow: 2^32*16+15 fits easily.
        if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 32;
    }
    return value;
}

// Decides whether a special host is parsed as IPv4. One trailing empty label (a trailing dot) is
// ignored. For example, "1.2.3.4." and "example.1" are true, and the latter then fails in
// parse_ipv4; "example.com" is false.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        // The input was a single empty label, which is not a number.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    // Drops one trailing dot; parts stays non-empty because size must exceed 1.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    const std::uint64_t last = numbers.back();
    // With n parts, the limit is 2^(8*(5-n)): 2^32 for one part and 2^8 for four. A saturated 2^32
    // therefore always fails.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Fills 16-bit pieces from left to right; `compress` records the piece index where "::" appeared.
// At the end, the pieces after that index are moved to the end of the array. An embedded dotted
// IPv4 tail fills the last two pieces.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Yields eof past the end, so lookahead needs no bounds checks.
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : eof; };
    const Error bad = fail("invalid IPv6 address");
    // A leading ':' must be part of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != eof) {
        if (piece == 8) return bad;
        // A ':' at the start of a piece means "::", because the ':' after the previous piece has
        // already been consumed; a second "::" fails.
        if (at(p) == ':') {
            if (compress) return bad;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits; a fifth reaches the ':'/eof check below and fails.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // Dotted IPv4 tail: the hex digits just read are rewound and read again as decimal. It
        // needs room for two pieces, so at most six may come before it.
        if (at(p) == '.') {
            if (length == 0) return bad;
            p -= length;
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (at(p) != eof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad;
                }
                if (!is_digit(at(p))) return bad;
                while (is_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!v4) v4 = number;
                    else if (*v4 == 0) return bad;
                    else v4 = *v4 * 10 + number;
                    if (*v4 > 255) return bad;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing ':' fails.
            if (at(p) == eof) return bad;
        } else if (at(p) != eof) {
            return bad;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Example "1::2": after the loop, address is [1,2,0,...], compress is 1 and piece is 2, so
        // swaps is 1. The swap of address[7] with address[1] gives [1,0,0,0,0,0,0,2].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means a lone zero piece is never compressed.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        // Skips the whole zero run, or one nonzero piece.
        i = j == i ? i + 1 : j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    // Once "::" is written, the zero pieces of that run are skipped. When the run does not start
    // at piece 0, the preceding piece has already written one ':', so only one more is added;
    // [1,0,0,0,0,0,0,2] gives "[1::2]".
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (a[i] >> shift) & 0xF;
            // Drops leading zeros, but shift 0 always writes at least one digit, so a zero piece
            // prints "0".
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Labels with non-ASCII bytes, or with an "xn--" prefix in any case, are sent to libidn2, which
// converts or validates them.
bool needs_idna(std::string_view label) {
    for (unsigned char c : label)
        if (c >= 0x80) return true;
    return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

// Labels are split at the full stop and its ideographic and full-width forms, so that ASCII
// labels keep the Standard's leniency (no hyphen rules); only labels that need it go through
// libidn2's UTS 46 processing.
Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    std::string label;
    // Converts the pending label and appends it. The label is cleared only on success, and a
    // failure aborts the whole domain.
    const auto flush = [&]() -> bool {
        if (!needs_idna(label)) {
            out += ascii_lower(label);
        } else {
            char* ascii = nullptr;
            // Non-transitional processing with NFC normalization of the input; the result is
            // allocated by libidn2.
            const int rc = idn2_to_ascii_8z(label.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
            if (rc == IDN2_OK) out += ascii;
            // The result is freed whether or not conversion succeeded, before the failure is
            // reported.
            if (ascii) idn2_free(ascii);
            if (rc != IDN2_OK) return false;
        }
        label.clear();
        return true;
    };
    std::size_t i = 0;
    while (i < domain.size()) {
        const std::size_t start = i;
        // next_code_point advances i. The raw bytes from start to i are copied, so the label stays
        // UTF-8; parse_host has already checked validity.
        const auto c = next_code_point(domain, i);
        if (c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61') {
            if (!flush()) return fail("invalid international domain name");
            // Every separator form is written as an ASCII '.', so the ASCII labels "a。b" give
            // "a.b".
            out += '.';
        } else {
            label.append(domain.substr(start, i - start));
        }
    }
    // Flushes the last label; an empty trailing label adds nothing, so "a." stays "a.".
    if (!flush()) return fail("invalid international domain name");
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<Host> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        // "[" alone or a missing ']' fails; the brackets are stripped before parse_ipv6.
        if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
        WENDARO_TRY(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
        return Host{HostKind::ipv6, serialize_ipv6(v6)};
    }
    if (not_special) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return fail("invalid domain character");
        // Opaque hosts keep their text as typed, encoding only controls and non-ASCII bytes.
        return Host{HostKind::opaque, encode_all(input, EncodeSet::c0_control)};
    }
    // Special hosts are decoded first, so "%41" becomes "A" and then "a" after lowercasing.
    const std::string decoded = percent_decode(input);
    if (!json::is_valid_utf8(decoded)) return fail("invalid international domain name");
    WENDARO_TRY(std::string ascii, domain_to_ascii(decoded));
    // Fails when decoding and conversion leave nothing.
    if (ascii.empty()) return fail("empty host");
    for (unsigned char c : ascii)
        if (forbidden_domain(c)) return fail("invalid domain character");
    if (ends_in_a_number(ascii)) {
        WENDARO_TRY(auto v4, parse_ipv4(ascii));
        return Host{HostKind::ipv4, serialize_ipv4(v4)};
    }
    return Host{HostKind::domain, std::move(ascii)};
}

// ---- the parser ----

struct Parts {
    std::string scheme;
    std::string username;
    std::string password;
    Host host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // segments of a hierarchical path
    // True for a cannot-be-a-base URL: opaque_path is used and path is ignored.
    bool opaque = false;
    std::string opaque_path;
    // nullopt means there was no '?' and "" means an empty query; href writes '?' only for the
    // latter.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits the Url's path into segments: "/a/b" gives {"a","b"}, "/" gives {""}, and "" gives {}.
Parts parts_of(const Url& u) {
    Parts p;
    p.scheme = u.scheme;
    p.username = u.username;
    p.password = u.password;
    p.host = Host{u.host_kind, u.host};
    p.port = u.port;
    p.opaque = u.cannot_be_a_base;
    if (p.opaque) {
        p.opaque_path = u.path;
    } else if (!u.path.empty()) {
        // A hierarchical path that is not empty starts with '/', because url_of writes one before
        // each segment; substr(1) drops it.
        std::string_view rest = std::string_view(u.path).substr(1);
        for (;;) {
            const std::size_t slash = rest.find('/');
            p.path.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    p.query = u.query;
    p.fragment = u.fragment;
    return p;
}

// Inverse of parts_of: {"a",""} gives "/a/". The Parts are moved from and must not be used
// afterward.
Url url_of(Parts&& p) {
    Url u;
    u.scheme = std::move(p.scheme);
    u.username = std::move(p.username);
    u.password = std::move(p.password);
    u.host_kind = p.host.kind;
    u.host = std::move(p.host.text);
    u.port = p.port;
    u.cannot_be_a_base = p.opaque;
    if (p.opaque) {
        u.path = std::move(p.opaque_path);
    } else {
        for (const auto& segment : p.path) {
            u.path += '/';
            u.path += segment;
        }
    }
    u.query = std::move(p.query);
    u.fragment = std::move(p.fragment);
    return u;
}

bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
    // "C:" and "c|" qualify; with `normalized`, only the ':' form does.
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// "c:", "c:/x" and "c:?q" qualify; "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Percent-encoded dots are recognized in any case, e.g. "%2E".
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten_path(Parts& u) {
    if (u.scheme == "file" && u.path.size() == 1 && is_windows_drive_letter(u.path[0], true)) return;
    if (!u.path.empty()) u.path.pop_back();
}

// Trims C0 controls and spaces, removes tabs and newlines, and replaces bytes that are not
// UTF-8 by U+FFFD, which the encode sets then write as %EF%BF%BD.
std::string preprocess(std::string_view input) {
    // Bytes up to 0x20 cover the space and all C0 controls.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string kept;
    kept.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') kept += input[i];
    return replace_invalid_utf8(kept);
}

// Each enumerator has one Parser method of the same name, dispatched by step().
enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Reads the preprocessed input one byte at a time, and then once more with eof. Each state is
// one step: it reads the byte at `pos_` and may move `pos_` back so that the next state reads
// a byte again (`reread`).
class Parser {
public:
    // in_ is held by reference, so the string must outlive the parser. The base is converted to
    // Parts once, here.
    Parser(const std::string& in, const Url* base) : in_(in), size_(static_cast<std::ptrdiff_t>(in.size())) {
        if (base) base_ = parts_of(*base);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // pos_ reaches size_ for the eof step. A state that rereads at eof moves pos_ back, so the
    // loop then feeds eof again to the new state; it stops only after a step leaves pos_ at or
    // past the end.
    Result<Url> run() {
        for (pos_ = 0;; ++pos_) {
            // The first failing step ends the parse with its error.
            WENDARO_TRYV(step(at(pos_)));
            if (pos_ >= size_) break;
        }
        return url_of(std::move(url_));
    }

private:
    // States that can fail return their Result; all the others always succeed.
    Result<void> step(int c) {
        switch (state_) {
            case State::scheme_start: scheme_start(c); break;
            case State::scheme: scheme(c); break;
            case State::no_scheme: return no_scheme(c);
            case State::special_relative_or_authority: special_relative_or_authority(c); break;
            case State::path_or_authority: path_or_authority(c); break;
            case State::relative: relative(c); break;
            case State::relative_slash: relative_slash(c); break;
            case State::special_authority_slashes: special_authority_slashes(c); break;
            case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c); break;
            case State::authority: return authority(c);
            case State::host: return host(c);
            case State::port: return port(c);
            case State::file: file(c); break;
            case State::file_slash: file_slash(c); break;
            case State::file_host: return file_host(c);
            case State::path_start: path_start(c); break;
            case State::path: path(c); break;
            case State::opaque_path: opaque_path(c); break;
            case State::query: query(c); break;
            case State::fragment: fragment(c); break;
        }
        return {};
    }

    // ---- the steps, one per state ----

    void scheme_start(int c) {
        if (is_alpha(c)) {
            buffer_ += ascii_lower(static_cast<char>(c));
            state_ = State::scheme;
        } else {
            reread(State::no_scheme);
        }
    }

    void scheme(int c) {
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
            // A moved-from string is valid but unspecified, so it is cleared before it is reused.
            set_scheme(std::move(buffer_));
            buffer_.clear();
            if (url_.scheme == "file") {
                state_ = State::file;
            } else if (special_ && base_ && base_->scheme == url_.scheme) {
                state_ = State::special_relative_or_authority;
            } else if (special_) {
                state_ = State::special_authority_slashes;
            } else if (at(pos_ + 1) == '/') {
                state_ = State::path_or_authority;
                ++pos_;
            } else {
                // Anything else, such as "mailto:x", has an opaque path.
                url_.opaque = true;
                state_ = State::opaque_path;
            }
        } else {
            // Not a scheme after all: start again from the first byte as a relative link.
            buffer_.clear();
            set_scheme({});
            state_ = State::no_scheme;
            // -1, so that run's increment restarts the parse at byte 0.
            pos_ = -1;
        }
    }

    Result<void> no_scheme(int c) {
        if (!base_) return fail("relative URL without a base");
        // Against an opaque base, only a fragment-only reference such as "#x" resolves.
        if (base_->opaque && c != '#') return fail("relative URL with a cannot-be-a-base base");
        if (base_->opaque) {
            set_scheme(base_->scheme);
            url_.opaque = true;
            url_.opaque_path = base_->opaque_path;
            url_.query = base_->query;
            start_fragment();
        } else {
            reread(base_->scheme == "file" ? State::file : State::relative);
        }
        return {};
    }

    void special_relative_or_authority(int c) {
        // "//" goes to the authority; this skips one slash, and run's increment skips the other.
        if (c == '/' && at(pos_ + 1) == '/') {
            state_ = State::special_authority_ignore_slashes;
            ++pos_;
        } else {
            reread(State::relative);
        }
    }

    void path_or_authority(int c) {
        if (c == '/') state_ = State::authority;
        else reread(State::path);
    }

    void relative(int c) {
        set_scheme(base_->scheme);
        if (c == '/' || (special_ && c == '\\')) {
            state_ = State::relative_slash;
        } else {
            copy_authority(*base_);
            // Steps back so that the path state reads c as its first byte.
            if (go_on_from_base(c, true)) --pos_;
        }
    }

    // "//h" starts a new authority. "/p" keeps the base's authority but builds the path from
    // scratch.
    void relative_slash(int c) {
        if (special_ && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            copy_authority(*base_);
            reread(State::path);
        }
    }

    void special_authority_slashes(int c) {
        state_ = State::special_authority_ignore_slashes;
        // Special URLs tolerate missing slashes: "http:h" still reaches the authority, because of
        // the reread.
        if (c == '/' && at(pos_ + 1) == '/') ++pos_;
        else --pos_;
    }

    void special_authority_ignore_slashes(int c) {
        // Skips any number of slashes and backslashes.
        if (c != '/' && c != '\\') reread(State::authority);
    }

    // Gathers user information up to the last '@'; at the authority's end, reads it all
    // again as the host.
    Result<void> authority(int c) {
        if (c == '@') {
            // A later '@' means the earlier one belonged to the userinfo. The text since then gets
            // a "%40" prefix: "u@v@h" gives the username "u%40v", since '%' is not in the userinfo
            // set.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (unsigned char b : buffer_) {
                // Only the first ':' separates the password; later ones are encoded into it as
                // "%3A".
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_part(c)) {
            if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
            pos_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Result<void> host(int c) {
        // Inside brackets, a ':' belongs to the IPv6 address, not the port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail("empty host");
            WENDARO_TRY(url_.host, parse_host(buffer_, !special_));
            buffer_.clear();
            state_ = State::port;
        } else if (ends_part(c)) {
            --pos_;
            if (special_ && buffer_.empty()) return fail("empty host");
            if (buffer_.empty()) {
                url_.host = Host{HostKind::opaque, ""};
            } else {
                WENDARO_TRY(url_.host, parse_host(buffer_, !special_));
            }
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Result<void> port(int c) {
        if (is_digit(c)) {
            port_digits_ = true;
            // Zeros before the first nonzero digit are skipped, so "080" gives 80. A port of just
            // "0" leaves the buffer empty, and strtoul reads it as 0.
            if (buffer_.empty() && c == '0') return {};  // leading zeros do not count
            buffer_ += static_cast<char>(c);
            // More than five significant digits fail here; five digits can still exceed 65535, as
            // "99999" does, and are rejected below.
            if (buffer_.size() > 5) return fail("invalid port number");
        } else if (ends_part(c)) {
            if (port_digits_) {
                const unsigned long value = std::strtoul(buffer_.c_str(), nullptr, 10);
                if (value > 65535) return fail("invalid port number");
                const auto number = static_cast<std::uint16_t>(value);
                if (default_port(url_.scheme) == number) url_.port.reset();
                else url_.port = number;
                buffer_.clear();
            }
            reread(State::path_start);
        } else {
            // Any other byte fails, e.g. "h:8a".
            return fail("invalid port number");
        }
        return {};
    }

    void file(int c) {
        set_scheme("file");
        // A file URL always has a host, empty unless one is read or copied from the base.
        url_.host = Host{HostKind::domain, ""};
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            // rest(pos_) includes c. Input starting with a drive letter such as "C:/x" replaces
            // the base's path instead of resolving against it.
            if (go_on_from_base(c, !starts_with_windows_drive_letter(rest(pos_)))) --pos_;
        } else {
            reread(State::path);
        }
    }

    void file_slash(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
            return;
        }
        if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest(pos_)) && !base_->path.empty() &&
                is_windows_drive_letter(base_->path[0], true))
                url_.path.push_back(base_->path[0]);
        }
        reread(State::path);
    }

    Result<void> file_host(int c) {
        if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_ += static_cast<char>(c);
            return {};
        }
        // The delimiter is read again by the next state.
        --pos_;
        if (is_windows_drive_letter(buffer_)) {
            state_ = State::path;  // the buffer is the path's first segment
        } else if (buffer_.empty()) {
            url_.host = Host{HostKind::domain, ""};
            state_ = State::path_start;
        } else {
            WENDARO_TRY(url_.host, parse_host(buffer_, false));
            // "localhost" is written as the empty host.
            if (url_.host.text == "localhost") url_.host.text.clear();
            buffer_.clear();
            state_ = State::path_start;
        }
        return {};
    }

    void path_start(int c) {
        // Special schemes consume one leading '/' or '\\'; any other byte is read again as path.
        if (special_) {
            state_ = State::path;
            if (c != '/' && c != '\\') --pos_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            state_ = State::path;
            if (c != '/') --pos_;
        }
    }

    void path(int c) {
        if (!ends_part(c)) {
            // Each byte is encoded as it is read, so the segment held in the buffer is already
            // encoded.
            append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
            return;
        }
        // A backslash separates segments only in special schemes. At eof, '?' or '#', no segment
        // follows.
        end_segment(c == '/' || (special_ && c == '\\'));
        if (c == '?') start_query();
        else if (c == '#') start_fragment();
    }

    // Adds the buffer as a segment, or applies it where it is "." or "..". `slash`: another
    // segment follows.
    void end_segment(bool slash) {
        // ".." removes the last segment; at the end of the path it leaves an empty segment, so
        // "/a/b/.." gives "/a/".
        if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            // The first segment "C|" of a file path becomes "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
    }

    void opaque_path(int c) {
        if (c == '?') start_query();
        else if (c == '#') start_fragment();
        else if (c != eof) append_encoded(url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
    }

    // Collects the raw bytes and encodes them once, at '#' or eof; special schemes also encode
    // '\''.
    void query(int c) {
        if (c != '#' && c != eof) {
            buffer_ += static_cast<char>(c);
            return;
        }
        *url_.query += encode_all(buffer_, special_ ? EncodeSet::special_query : EncodeSet::query);
        buffer_.clear();
        if (c == '#') start_fragment();
    }

    void fragment(int c) {
        // A fragment has no terminator, so every byte up to eof belongs to it.
        if (c != eof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
    }

    // ---- shared by the steps ----

    int at(std::ptrdiff_t k) const {
        // pos_ can be -1 after a reread at byte 0, and that position reads as eof.
        return k >= 0 && k < size_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(k)]) : eof;
    }
    std::string_view rest(std::ptrdiff_t k) const {
        // Empty at or past the end.
        return k < size_ ? std::string_view(in_).substr(static_cast<std::size_t>(k)) : std::string_view();
    }
    // Goes to `next`, which reads the current byte again.
    void reread(State next) {
        state_ = next;
        // Run's increment brings pos_ back to the same byte.
        --pos_;
    }
    void start_query() {
        url_.query = "";
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment = "";
        state_ = State::fragment;
    }
    void copy_authority(const Parts& from) {
        // Copies only the authority; callers set the path and query.
        url_.username = from.username;
        url_.password = from.password;
        url_.host = from.host;
        url_.port = from.port;
    }
    void set_scheme(std::string scheme) {
        url_.scheme = std::move(scheme);
        // special_ is derived from the scheme, so the scheme must always be set through this
        // method.
        special_ = is_special(url_.scheme);
    }
    // Whether `c` ends an authority, a host, a port or a path segment.
    bool ends_part(int c) const { return c == eof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }
    // Takes the base's path and query, then goes on with the input's own query or fragment, or
    // else with a path of the input after the base's path (shortened by its last segment when
    // `shorten`, emptied otherwise) and no query. True when `c` is to be read again as path.
    bool go_on_from_base(int c, bool shorten) {
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            // An input path drops the base's query.
            url_.query.reset();
            if (shorten) shorten_path(url_);
            else url_.path.clear();
            state_ = State::path;
            return true;
        }
        return false;
    }

    const std::string& in_;
    const std::ptrdiff_t size_;
    // Empty when there is no base.
    std::optional<Parts> base_;
    Parts url_;
    State state_ = State::scheme_start;
    // Signed, because rereading at the first byte moves it to -1.
    std::ptrdiff_t pos_ = 0;
    // Shared by the states for the scheme, authority, host, port digits, path segment and query;
    // each state clears it before handing on.
    std::string buffer_;
    bool special_ = false;  // follows url_.scheme
    // Set at the first '@'; later '@'s are encoded into the userinfo.
    bool at_sign_seen_ = false;
    // Tracks "[...]" so that a ':' inside an IPv6 host does not start the port.
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Distinguishes "h:0" (port 0) from "h:" (no port).
    bool port_digits_ = false;
};

}  // namespace

std::string Url::href() const {
    std::string out = scheme;
    out += ':';
    // "//" is written whenever a host exists, even an empty opaque one.
    if (host_kind != HostKind::none) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host;
        // A port is stored only when it differs from the scheme's default.
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!cannot_be_a_base && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Keeps a path that starts with an empty segment from reading back as a host.
        out += "/.";
    }
    // The path, query and fragment are already encoded by the parser.
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    // Schemes without a default port, such as "file", give 0.
    return default_port(scheme).value_or(0);
}

std::string Url::host_unbracketed() const {
    // "[::1]" gives "::1".
    if (host_kind == HostKind::ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
    return host;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail("URLs more than 4 GB are not supported");
    // The preprocessed string is a local that lives until run returns, as Parser's reference
    // requires.
    const std::string in = preprocess(input);
    return Parser(in, base).run();
}

// Malformed escapes are kept as they are: "%4" and "%zz" stay unchanged, and "%41" becomes "A".
// Decoding runs once, so "%2541" gives "%41".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Missing characters read as eof, which is_hex rejects.
        const int c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : eof;
        const int c2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : eof;
        if (s[i] == '%' && is_hex(c1) && is_hex(c2)) {
            out += static_cast<char>(hex_value(c1) * 16 + hex_value(c2));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace wendaro
