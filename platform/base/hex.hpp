// Hexadecimal digits: bytes written as lower-case hex, and digits of either case read back.
//
// Thread: none; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendaro {

// Two lower-case digits per byte, high four bits first.
std::string to_hex(std::span<const unsigned char> bytes);
std::string to_hex(std::span<const std::byte> bytes);
std::string to_hex(std::string_view bytes);

constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value [0, 16) of a digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that the two digits of either case at s[i], s[i + 1] write, high four bits first;
// none when either is missing or no digit.
std::optional<std::uint8_t> next_hex_byte(std::string_view s, std::size_t i);

}  // namespace wendaro
