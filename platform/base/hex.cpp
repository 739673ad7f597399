/*
 * Writes bytes as two lower-case hex digits each and reads one byte back from two digits of either
 * case. The std::byte and string_view overloads view their storage as unsigned char and share one
 * encoder.
 */
#include "platform/base/hex.hpp"

namespace wendaro {

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string to_hex(std::span<const std::byte> bytes) {
    return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint8_t> next_hex_byte(std::string_view s, std::size_t i) {
    // The size test also covers i equal to size, so s[i + 1] is read only when both digits exist.
    if (i >= s.size() || s.size() - i < 2) return std::nullopt;
    const int hi = hex_digit_value(s[i]), lo = hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi << 4 | lo);
}

}  // namespace wendaro
