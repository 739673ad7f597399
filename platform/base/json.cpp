/*
 * Parses JSON text into Value trees, and writes Values or caller-driven sequences back as text.
 * parse builds a Parser that walks the text once with a cursor, recursing through parse_value into
 * arrays and objects, and turns each failure into an error text with its line and column. Writing
 * runs through Writer, which keeps a stack of open containers to place commas, newlines and
 * indentation. Writer uses append_string and append_double to format single strings and floats.
 * Writer::value replays a parsed tree through the same calls, so parsed text can be written back.
 */
#include "platform/base/json.hpp"

#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

namespace wendaro::json {

// Linear scan in text order, so with repeated keys the earliest member wins and later ones are
// never returned.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string_view describe(const Value& v) {
    switch (v.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "a boolean";
        case Kind::unsigned_integer:
        case Kind::negative_integer: return "an integer";
        case Kind::floating: return "a float";
        case Kind::string: return "a string";
        case Kind::array: return "a sequence";
        case Kind::object: return "a map";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "a value";
}

// Bytes below 0x80 are single-byte code points and are stepped over directly. For any other lead
// byte, next_code_point must accept the sequence and move i past it, or the text is not UTF-8.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!next_code_point(s, i)) return false;
    }
    return true;
}

// Depth-first in storage order: the value's own fault, then each element, then each member's
// value. An object's key faults are its own, so they come before faults inside its members.
const std::string* first_fault(const Value& v) {
    if (!v.fault.empty()) return &v.fault;
    for (const auto& e : v.elements)
        if (const std::string* f = first_fault(e)) return f;
    for (const auto& m : v.members)
        if (const std::string* f = first_fault(m.second)) return f;
    return nullptr;
}

std::string position(const Value& v) {
    if (v.line == 0) return {};
    return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

namespace {

// Single-pass recursive-descent reader over one text. i_ is the cursor that every parse_ method
// advances, and each method returns at the first error. Options are held by reference, so the
// Parser must not outlive the ParseOptions passed in.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

    Result<Value> run() {
        // Checked before any blanks are skipped, so only a mark at the very first byte is caught
        // here. Elsewhere those bytes fail as an unexpected value or, inside a string, pass as
        // UTF-8.
        if (s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0)
            return fail("byte-order mark is not allowed", 0);
        Value v;
        if (auto r = parse_value(v, 0); !r) return r.error();
        skip_blanks();
        // After the one top-level value only blanks may follow: "1 2" fails here at column 3.
        if (i_ != s_.size()) return fail("trailing characters", i_);
        return v;
    }

private:
    Error fail(std::string_view what, std::size_t at) const {
        std::uint32_t line = 1, column = 1;
        locate(at, line, column);
        return Error{std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column)};
    }

    void locate(std::size_t at, std::uint32_t& line, std::uint32_t& column) const {
        // Lines are counted incrementally: values are located in text order.
        if (at < mark_pos_) {
            mark_pos_ = 0;
            mark_line_ = 1;
            mark_line_start_ = 0;
        }
        // The bound k < s_.size() lets a position at the very end, as EOF errors use, be located.
        for (std::size_t k = mark_pos_; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++mark_line_;
                mark_line_start_ = k + 1;
            }
        }
        mark_pos_ = at;
        line = mark_line_;
        // Columns count bytes from 1, not characters: the first byte after a newline is column 1.
        column = static_cast<std::uint32_t>(at - mark_line_start_ + 1);
    }

    // Only the four JSON blank characters are skipped; form feed or other white space is left to
    // fail as an unexpected character.
    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool at_end() const { return i_ >= s_.size(); }

    // depth is the number of containers already open around this value.
    Result<void> parse_value(Value& v, std::size_t depth) {
        skip_blanks();
        if (at_end()) return fail("EOF while parsing a value", i_);
        // Records where the value starts before parsing it, which also moves the line cache
        // forward in text order.
        locate(i_, v.line, v.column);
        const char c = s_[i_];
        switch (c) {
            case 'n': return literal("null", v, Kind::null, false);
            case 't': return literal("true", v, Kind::boolean, true);
            case 'f': return literal("false", v, Kind::boolean, false);
            case '"': v.kind = Kind::string; return parse_string(v.text, v.fault);
            case '[':
            case '{':
                // With the default max_depth of 128, 128 nested brackets parse and the 129th
                // fails. A max_depth of 0 rejects any array or object.
                if (depth >= options_.max_depth) return fail("recursion limit exceeded", i_);
                return c == '[' ? parse_array(v, depth + 1) : parse_object(v, depth + 1);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
                return fail("expected value", i_);
        }
    }

    // Matches the whole keyword byte by byte: "nul" at the end of the text fails as EOF, and
    // "nulx" fails at the x. Nothing after the keyword is checked here, so "truex" is left to the
    // caller's next-character check.
    Result<void> literal(std::string_view word, Value& v, Kind kind, bool b) {
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (i_ + k >= s_.size()) return fail("EOF while parsing a value", s_.size());
            if (s_[i_ + k] != word[k]) return fail("expected value", i_ + k);
        }
        i_ += word.size();
        v.kind = kind;
        // boolean is also set for null, where it stays false.
        v.boolean = b;
        return {};
    }

    // Follows the JSON number grammar: an optional minus, then 0 or a digit run without a leading
    // zero, an optional fraction of at least one digit, and an optional exponent with an optional
    // sign and at least one digit. So "01", "-", "1." and "1e+" fail.
    Result<void> parse_number(Value& v) {
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (at_end()) return fail("EOF while parsing a value", i_);
        if (s_[i_] == '0') {
            ++i_;
            if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", i_);
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return fail("invalid number", i_);
        }
        bool is_float = false;
        if (!at_end() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return fail("EOF while parsing a value", i_);
            if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end()) return fail("EOF while parsing a value", i_);
            if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        // The written text is kept for every number kind, so readers can show it and tell 2 from
        // 2.0.
        v.text.assign(s_.substr(start, i_ - start));
        const char* first = v.text.data();
        const char* last = first + v.text.size();
        if (!is_float) {
            // Plain integers first try the 64-bit type for their sign. from_chars fails on values
            // too large, e.g. 18446744073709551616, which then take the float path below.
            if (!negative) {
                std::uint64_t u = 0;
                if (std::from_chars(first, last, u).ec == std::errc()) {
                    v.kind = Kind::unsigned_integer;
                    v.unsigned_integer = u;
                    // floating mirrors the integer for readers that want a double; above 2^53 the
                    // copy may be rounded.
                    v.floating = static_cast<double>(u);
                    return {};
                }
            } else if (v.text != "-0") {
                std::int64_t n = 0;
                if (std::from_chars(first, last, n).ec == std::errc()) {
                    v.kind = Kind::negative_integer;
                    v.negative_integer = n;
                    v.floating = static_cast<double>(n);
                    return {};
                }
            }
        }
        // Fractions, exponents, -0 and integers beyond 64 bits are floats.
        double d = 0;
        auto r = std::from_chars(first, last, d);
        // from_chars reports out of range for both overflow and underflow, so the magnitude
        // estimate decides. 1e400 gives 401 and fails; 1e-400 gives -399 and reads as a zero of
        // the written sign.
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow cannot be a finite double.
            if (decimal_magnitude(v.text) > 0) return fail("number out of range", start);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail("invalid number", start);
        }
        if (!std::isfinite(d)) return fail("number out of range", start);
        v.kind = Kind::floating;
        v.floating = d;
        return {};
    }

    // Roughly log10 of a number's magnitude: positive for huge values, negative for tiny ones.
    static long decimal_magnitude(std::string_view t) {
        long exponent = 0;
        const std::size_t e_at = t.find_first_of("eE");
        if (e_at != std::string_view::npos) {
            std::string_view e = t.substr(e_at + 1);
            const bool minus = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
            for (char c : e) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
            if (minus) exponent = -exponent;
            t = t.substr(0, e_at);
        }
        if (!t.empty() && t.front() == '-') t.remove_prefix(1);
        const std::size_t dot = t.find('.');
        std::string_view whole = t.substr(0, dot);
        const std::size_t first = whole.find_first_not_of('0');
        if (first != std::string_view::npos) return exponent + static_cast<long>(whole.size() - first);
        if (dot == std::string_view::npos) return exponent;
        std::string_view fraction = t.substr(dot + 1);
        const std::size_t nonzero = fraction.find_first_not_of('0');
        return exponent - static_cast<long>(nonzero == std::string_view::npos ? fraction.size() : nonzero);
    }

    // Reads exactly four hex digits of either case, most significant first: 0041 gives 0x41.
    Result<unsigned> read_hex4() {
        unsigned u = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string", i_);
            const int d = hex_digit_value(s_[i_]);
            if (d < 0) return fail("invalid escape", i_);
            u = u * 16 + static_cast<unsigned>(d);
            ++i_;
        }
        return u;
    }

    // A lone surrogate's escape at `at`: the text's error, or (mark_lone_surrogates) U+FFFD in
    // its place and the first such error kept in `fault`.
    Result<void> lone_surrogate(std::string_view what, std::size_t at, std::string& out, std::string& fault) {
        if (!options_.mark_lone_surrogates) return fail(what, at);
        if (fault.empty()) fault = fail(what, at).text;
        append_utf8(out, U'\uFFFD');
        return {};
    }

    // At the opening quote; leaves i_ after the closing one. `fault` is where a lone
    // surrogate is noted (see lone_surrogate).
    Result<void> parse_string(std::string& out, std::string& fault) {
        // Steps past the opening quote and clears out, so any earlier content is dropped.
        ++i_;
        out.clear();
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string", i_);
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return {};
            }
            // Raw bytes below 0x20, tab and newline included, must be escaped inside JSON strings.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c == '\\') {
                // Errors for an escape point at its backslash, not at the letter after it.
                const std::size_t escape_at = i_;
                ++i_;
                if (at_end()) return fail("EOF while parsing a string", i_);
                const char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        WENDARO_TRY(unsigned u, read_hex4());
                        // A low surrogate with no high one before it.
                        if (u >= 0xDC00 && u <= 0xDFFF) {
                            WENDARO_TRYV(
                                lone_surrogate("lone trailing surrogate in hex escape", escape_at, out, fault));
                            break;
                        }
                        if (u >= 0xD800 && u <= 0xDBFF) {
                            const std::size_t after_high = i_;
                            bool paired = false;
                            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                                i_ += 2;
                                WENDARO_TRY(unsigned low, read_hex4());
                                paired = low >= 0xDC00 && low <= 0xDFFF;
                                if (paired) u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                            }
                            if (!paired) {
                                // The escape after it, if any, is read again on its own.
                                i_ = after_high;
                                WENDARO_TRYV(
                                    lone_surrogate("lone leading surrogate in hex escape", escape_at, out, fault));
                                break;
                            }
                        }
                        append_utf8(out, static_cast<char32_t>(u));
                        break;
                    }
                    default: return fail("invalid escape", escape_at);
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            const std::size_t start = i_;
            // Any other byte must start a well-formed UTF-8 sequence, which is copied through
            // unchanged; the error points at its first byte.
            if (!next_code_point(s_, i_)) return fail("invalid UTF-8 in string", start);
            out.append(s_.substr(start, i_ - start));
        }
    }

    Result<void> parse_array(Value& v, std::size_t depth) {
        v.kind = Kind::array;
        ++i_;
        skip_blanks();
        if (!at_end() && s_[i_] == ']') {
            ++i_;
            return {};
        }
        for (;;) {
            // Only this loop grows v.elements, and nested parsing touches only e's own vectors, so
            // the reference e stays valid while e is filled.
            Value& e = v.elements.emplace_back();
            WENDARO_TRYV(parse_value(e, depth));
            skip_blanks();
            if (at_end()) return fail("EOF while parsing a list", i_);
            if (s_[i_] == ',') {
                ++i_;
                skip_blanks();
                // A comma must be followed by another element: "[1,]" fails at the bracket.
                if (!at_end() && s_[i_] == ']') return fail("trailing comma", i_);
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return {};
            }
            return fail("expected `,` or `]`", i_);
        }
    }

    Result<void> parse_object(Value& v, std::size_t depth) {
        v.kind = Kind::object;
        ++i_;
        skip_blanks();
        if (!at_end() && s_[i_] == '}') {
            ++i_;
            return {};
        }
        for (;;) {
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object", i_);
            if (s_[i_] != '"') return fail("key must be a string", i_);
            // The member is added before its key is read. The same nesting argument as for arrays
            // keeps m valid while m.second is parsed.
            Member& m = v.members.emplace_back();
            // Keys have no Value of their own, so a lone surrogate in a key is noted in the
            // object's fault.
            WENDARO_TRYV(parse_string(m.first, v.fault));
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object", i_);
            if (s_[i_] != ':') return fail("expected `:`", i_);
            ++i_;
            WENDARO_TRYV(parse_value(m.second, depth));
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object", i_);
            if (s_[i_] == ',') {
                ++i_;
                skip_blanks();
                if (!at_end() && s_[i_] == '}') return fail("trailing comma", i_);
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return {};
            }
            return fail("expected `,` or `}`", i_);
        }
    }

    // A view: the text must outlive the Parser.
    std::string_view s_;
    const ParseOptions& options_;
    std::size_t i_ = 0;
    mutable std::size_t mark_pos_ = 0;
    mutable std::uint32_t mark_line_ = 1;
    mutable std::size_t mark_line_start_ = 0;
};

}  // namespace

// The Parser is a temporary within this one expression, so a defaulted options argument lives long
// enough.
Result<Value> parse(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

// Invalid UTF-8 is first passed through replace_invalid_utf8, and that result is written instead.
// Valid text is copied in runs: bytes needing no escape accumulate between escapes and are
// appended in one piece.
void append_string(std::string& out, std::string_view s) {
    if (!is_valid_utf8(s)) {
        append_string(out, replace_invalid_utf8(s));
        return;
    }
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t k = 0; k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        // Bytes 0x20 and above, including every UTF-8 lead and continuation byte and DEL, pass
        // unescaped unless they are a quote or a backslash.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, k - plain));
        plain = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: out += "\\u00"; out += to_hex(std::span(&c, 1));
        }
    }
    out.append(s.substr(plain));
    out += '"';
}

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Zero is handled apart because its sign must show as -0.0, and scientific digits would give
    // 0e+00.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[-]xx.
    char buf[64];
    // to_chars without a precision gives the shortest digits that round-trip, e.g. 123.45 as
    // 1.2345e+02.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    // from_chars accepts the leading minus and zeros of exponents such as -07.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // The value is 0.d1..dn × 10^kk.
    const int n = static_cast<int>(digits.size());
    // kk counts the digits before the decimal point: 123.45 has digits 12345 and exponent 2, so kk
    // is 3.
    const int kk = exp10 + 1;
    // Plain form for 1 to 16 integer digits: 3 (digits 3, kk 1) gives 3.0, 1.5e2 gives 150.0, and
    // 123.45 stays 123.45.
    if (kk > 0 && kk <= 16) {
        if (n <= kk) {
            out += digits;
            out.append(static_cast<std::size_t>(kk - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(kk));
            out += '.';
            out.append(digits, static_cast<std::size_t>(kk));
        }
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

Writer::Writer(Style style) : style_(style) {}

// Indents two spaces per open container, so the order of calls around stack_ changes matters.
// close pops first, so the bracket lines up with its parent.
void Writer::newline() {
    if (style_ != Style::indented) return;
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

// Places the separator for the value about to be written: nothing right after a key, since key
// already placed it. Otherwise it writes a comma unless the container is still empty, then a
// newline when indented.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At top level nothing is written, so several top-level values would run together.
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    newline();
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    // The Level fields are {object, empty}; a new container starts empty.
    stack_.push_back({true, true});
    return *this;
}

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, true});
    return *this;
}

Writer& Writer::end_array() { return close(']'); }

// Requires an open container. An empty container gets no newline, so it stays {} or [].
Writer& Writer::close(char bracket) {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += bracket;
    return *this;
}

// Must be called inside an open object; it sets after_key_ so the value that follows adds no
// separator. Indented, begin_object, key("a"), unsigned_integer(1), end_object gives {, a newline,
// two spaces and "a": 1, a newline, then }.
Writer& Writer::key(std::string_view k) {
    Level& level = stack_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    newline();
    append_string(out_, k);
    out_ += style_ == Style::indented ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    // 24 bytes hold the 20 digits of the largest uint64, or the sign and 19 digits of the smallest
    // int64.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::floating(double v) {
    before_value();
    append_double(out_, v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
Writer& Writer::unsigned_or_null(const std::optional<std::uint64_t>& v) { return v ? unsigned_integer(*v) : null(); }
Writer& Writer::floating_or_null(const std::optional<double>& v) { return v ? floating(*v) : null(); }

Writer& Writer::strings(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    return end_array();
}

// Integers keep their kind and floats go through append_double, so 1e3 parsed as a float writes
// back as 1000.0.
Writer& Writer::value(const Value& v) {
    switch (v.kind) {
        case Kind::null: return null();
        case Kind::boolean: return boolean(v.boolean);
        case Kind::unsigned_integer: return unsigned_integer(v.unsigned_integer);
        case Kind::negative_integer: return integer(v.negative_integer);
        case Kind::floating: return floating(v.floating);
        case Kind::string: return string(v.text);
        case Kind::array:
            begin_array();
            for (const auto& e : v.elements) value(e);
            return end_array();
        case Kind::object:
            begin_object();
            for (const auto& [k, e] : v.members) {
                key(k);
                value(e);
            }
            return end_object();
    }
    return *this;
}

}  // namespace wendaro::json
