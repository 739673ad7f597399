// Typed reading of parsed JSON for the system's records: the shared rules of every reader
// (repeated keys refused, unknown keys skipped, null only where a reader allows it) and the
// shared wording of their errors. Errors name the place of the value in its text when the
// value was parsed from one (" at line L column C").
//
// Thread: none; pure functions over values the caller owns.
#pragma once

#include "platform/base/json.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro::json {

// "invalid type: a string, expected struct Settings"; numbers also show their text
// ("invalid type: a float `2.0`, expected ...").
Error invalid_type(const Value& v, std::string_view expected);
// "unknown variant `Auto`, expected one of `auto`, `system`, `only`".
Error unknown_variant(const Value& v, std::string_view name, std::initializer_list<std::string_view> accepted);
// "missing field `mode`", placed at the object.
Error missing_field(const Value& object, std::string_view name);
// "invalid length 3, expected ...", placed at the array.
Error invalid_length(const Value& array, std::string_view expected);

Result<std::uint64_t> read_u64(const Value& v);
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::vector<std::string>> read_strings(const Value& v);
// A two-element array of strings, such as a [name, value] header.
Result<std::pair<std::string, std::string>> read_string_pair(const Value& v);

// null reads as nothing; anything else through `read`.
template <class F>
auto read_nullable(const Value& v, F&& read) -> Result<std::optional<typename decltype(read(v))::value_type>> {
    using T = typename decltype(read(v))::value_type;
    if (v.is_null()) return std::optional<T>();
    auto r = read(v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
}

// An array read element by element through `read`; anything else is invalid_type(expected).
template <class F>
auto read_array(const Value& v, std::string_view expected, F&& read)
    -> Result<std::vector<typename decltype(read(v))::value_type>> {
    if (v.kind != Kind::array) return invalid_type(v, expected);
    std::vector<typename decltype(read(v))::value_type> out;
    out.reserve(v.elements.size());
    for (const auto& e : v.elements) {
        auto r = read(e);
        if (!r) return r.error();
        out.push_back(std::move(*r));
    }
    return out;
}

// Moves a read value into `target`, or passes the error on.
template <class T, class U>
Result<void> store(T& target, Result<U> r) {
    if (!r) return std::move(r).error();
    target = std::move(*r);
    return {};
}

// Walks the members of an object (anything else is invalid_type(expected)): calls
// on_field(i, value) for each key equal to fields[i], refuses a second occurrence with
// "duplicate field `key`", and skips unknown keys. Gives the set of fields seen, bit i for
// fields[i] (at most 64 fields).
using FieldFn = std::function<Result<void>(std::size_t index, const Value& value)>;
Result<std::uint64_t> read_fields(const Value& object, std::string_view expected,
                                  std::span<const std::string_view> fields, const FieldFn& on_field);

// One member of a record's JSON object: its key, whether the object must have it, and how its
// value goes into the record. A record's reader is a table of these, one row per member:
//   {"max_concurrent", json::Need::optional, json::member<&Settings::max_concurrent, json::read_u64>},
enum class Need : bool { optional, required };
template <class T>
struct Field {
    std::string_view key;
    Need need;
    Result<void> (*read)(T& into, const Value& value);
};

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Owner = C;
};

// Reads a member's value through `Read` into the record's `Member`.
template <auto Member, auto Read>
Result<void> member(typename MemberOf<decltype(Member)>::Owner& into, const Value& value) {
    return store(into.*Member, Read(value));
}

// `Read`, with null read as nothing.
template <auto Read>
auto nullable(const Value& v) {
    return read_nullable(v, Read);
}

// A record read from an object through its rows (read_fields' rules), starting from its
// defaults; a missing required member is "missing field `key`", the first in row order.
template <class T, std::size_t N>
Result<T> read_object(const Value& object, std::string_view expected, const std::array<Field<T>, N>& rows) {
    static_assert(N <= 64);
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = rows[i].key;
    T out{};
    auto seen =
        read_fields(object, expected, keys, [&](std::size_t i, const Value& v) { return rows[i].read(out, v); });
    if (!seen) return seen.error();
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].need == Need::required && !(*seen & (std::uint64_t{1} << i)))
            return missing_field(object, rows[i].key);
    return out;
}

}  // namespace wendaro::json
