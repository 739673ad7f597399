// JSON reading and writing with the system's own rules.
//
// Reading: one JSON text into a `Value` tree that keeps members in text order and keeps
// repeated keys (the typed readers decide: most reject a repeat, some keep the last one).
// White space may surround the value; a byte-order mark, trailing text, or nesting deeper
// than `max_depth` is an error. Numbers keep their kind (non-negative integer, negative
// integer, float) and their text as written, so a reader can refuse 2.0 or 1e3 where an
// integer is wanted.
//
// Writing: a `Writer` that appends to a string, members in the order the caller gives,
// compact (no blanks) or indented (two blanks per level, one member or element per line,
// ": " after keys, empty containers as {} and []). Strings: \" \\ \b \t \n \f \r escaped,
// other controls below 32 as \u00xx (lower-case hex), everything else (the slash too)
// as it is in UTF-8. Floats: null when not finite, else the shortest text that reads back as
// the same double, with a fraction kept on whole values (3.0) and an exponent for very
// large or small magnitudes (1e21, 1.5e-7).
//
// Thread: none; values and writers are plain data owned by their caller.
#pragma once

#include "platform/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro::json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

struct Value;
// An object's member: its key and its value. A struct rather than std::pair, which clang
// cannot instantiate for a type that holds a vector of it.
struct Member;

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer
    std::int64_t negative_integer = 0;   // Kind::negative_integer
    double floating = 0;                 // Kind::floating (also set for integers)
    std::string text;                    // Kind::string: the decoded string; numbers: as written
    std::vector<Value> elements;         // Kind::array
    std::vector<Member> members;         // Kind::object, in text order, repeats kept
    // Where the value starts in the text it was parsed from (1-based; 0 when built in code),
    // so that typed readers can say where a fault is.
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // Only with ParseOptions::mark_lone_surrogates: why this string, or a key of this object,
    // is not Unicode text (the parser's error text, with its place); empty when it is.
    std::string fault;

    bool is_null() const { return kind == Kind::null; }
    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string first;
    Value second;
};

// The name of a value's kind for error texts: "null", "a boolean", "an integer", "a float",
// "a string", "a sequence", "a map".
std::string_view describe(const Value& v);

struct ParseOptions {
    std::size_t max_depth = 128;
    // A \u escape of a lone UTF-16 surrogate (what JavaScript's JSON.stringify writes for a
    // string that is not Unicode text) fails the whole text, unless this is set: it then reads
    // as U+FFFD and the value it stands in carries the error in `fault`, so that a reader can
    // refuse that one value and say where it is.
    bool mark_lone_surrogates = false;
};

// Error texts name the fault and where it is: "... at line L column C" (columns count bytes).
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

bool is_valid_utf8(std::string_view s);

// A fault of `v` or of a value inside it (`v`'s own first); nullptr when there is none.
const std::string* first_fault(const Value& v);

// " at line L column C" for a value that came from a text, else "".
std::string position(const Value& v);

// Appends `s` as a JSON string literal (quotes included). Bytes that are not UTF-8 are
// written as U+FFFD so the text stays readable JSON (writers of paths refuse them first).
void append_string(std::string& out, std::string_view s);
// Appends a float as described above ("null" when not finite).
void append_double(std::string& out, double v);

class Writer {
public:
    enum class Style : std::uint8_t { compact, indented };
    explicit Writer(Style style = Style::compact);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& unsigned_integer(std::uint64_t v);
    Writer& integer(std::int64_t v);
    Writer& floating(double v);
    Writer& boolean(bool v);
    Writer& null();
    // The value, or null when there is none.
    Writer& string_or_null(const std::optional<std::string>& s);
    Writer& unsigned_or_null(const std::optional<std::uint64_t>& v);
    Writer& floating_or_null(const std::optional<double>& v);
    // An array of strings.
    Writer& strings(const std::vector<std::string>& list);
    // Writes a parsed value back (members in their order, repeats included).
    Writer& value(const Value& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline();
    Writer& close(char bracket);

    Style style_;
    std::string out_;
    struct Level {
        bool object;
        bool empty;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace wendaro::json
