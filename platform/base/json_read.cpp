/*
 * Turns Value trees into typed results and builds the error texts that typed readers return, each
 * ending with the value's line and column when it came from parsed text. Readers check the kind
 * first and fail with a description of what was expected. read_fields walks an object's members in
 * text order, hands each known key to a callback by index and reports repeats.
 */
#include "platform/base/json_read.hpp"

namespace wendaro::json {

namespace {

Error at(const Value& v, std::string text) { return Error{std::move(text) + position(v)}; }

// Numbers show their written text, e.g. a float `2.0`, so a message says exactly what was
// rejected.
std::string shown(const Value& v) {
    std::string s(describe(v));
    if (v.kind == Kind::unsigned_integer || v.kind == Kind::negative_integer || v.kind == Kind::floating)
        s += " `" + v.text + "`";
    return s;
}

}  // namespace

Error invalid_type(const Value& v, std::string_view expected) {
    return at(v, "invalid type: " + shown(v) + ", expected " + std::string(expected));
}

// With name x and accepted a and b: unknown variant `x`, expected one of `a`, `b`.
Error unknown_variant(const Value& v, std::string_view name, std::initializer_list<std::string_view> accepted) {
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    bool first = true;
    for (auto a : accepted) {
        if (!first) text += ", ";
        first = false;
        text += "`" + std::string(a) + "`";
    }
    return at(v, std::move(text));
}

Error missing_field(const Value& object, std::string_view name) {
    return at(object, "missing field `" + std::string(name) + "`");
}

// Three elements where a pair was wanted give: invalid length 3, expected a pair of two strings.
Error invalid_length(const Value& array, std::string_view expected) {
    return at(array, "invalid length " + std::to_string(array.elements.size()) + ", expected " + std::string(expected));
}

Result<std::uint64_t> read_u64(const Value& v) {
    if (v.kind == Kind::unsigned_integer) return v.unsigned_integer;
    // A negative integer has the right kind but the wrong value, so it gets invalid value; floats
    // such as 1.0 are refused as a type.
    if (v.kind == Kind::negative_integer)
        return at(v, "invalid value: " + shown(v) + ", expected a non-negative integer");
    return invalid_type(v, "a non-negative integer");
}

Result<std::string> read_string(const Value& v) {
    if (v.kind == Kind::string) return {boost::system::in_place_value, v.text};
    return invalid_type(v, "a string");
}

Result<bool> read_bool(const Value& v) {
    if (v.kind == Kind::boolean) return v.boolean;
    return invalid_type(v, "a boolean");
}

Result<std::vector<std::string>> read_strings(const Value& v) {
    return read_array(v, "a sequence of strings", read_string);
}

Result<std::pair<std::string, std::string>> read_string_pair(const Value& v) {
    constexpr std::string_view expected = "a pair of two strings";
    if (v.kind != Kind::array) return invalid_type(v, expected);
    if (v.elements.size() != 2) return invalid_length(v, expected);
    WENDARO_TRY(auto first, read_string(v.elements[0]));
    WENDARO_TRY(auto second, read_string(v.elements[1]));
    return std::pair{std::move(first), std::move(second)};
}

// Returns a mask with bit i set for each fields[i] that appeared, so the caller can test for
// missing ones. Unknown keys are skipped. A repeat of a known key fails at its value before
// on_field sees it, and on_field's first error stops the walk.
Result<std::uint64_t> read_fields(const Value& object, std::string_view expected,
                                  std::span<const std::string_view> fields, const FieldFn& on_field) {
    if (object.kind != Kind::object) return invalid_type(object, expected);
    std::uint64_t seen = 0;
    for (const auto& [key, value] : object.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key != fields[i]) continue;
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) return at(value, "duplicate field `" + key + "`");
            seen |= bit;
            WENDARO_TRYV(on_field(i, value));
            break;
        }
    }
    return seen;
}

}  // namespace wendaro::json
