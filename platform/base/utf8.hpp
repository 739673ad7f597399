// UTF-8 decoding and encoding of single code points.
//
// Thread: none; pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

// Decodes the code point that starts at s[i] and moves i past it. A byte sequence that is
// not UTF-8 (overlong, surrogate, above U+10FFFF, cut short) gives nothing and moves i past
// its longest valid-looking start (at least one byte), so each fault counts once.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The text with every sequence that is not UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace wendaro
