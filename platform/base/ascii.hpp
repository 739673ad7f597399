// ASCII case and white space, for protocol texts (header names and values, schemes, hosts,
// digests) where only ASCII letters fold and only ASCII white space counts.
//
// Thread: none; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wendaro {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// `s` without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace wendaro
