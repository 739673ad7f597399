/*
 * Encodes bytes as standard Base64 and decodes only the canonical form, through a 256-entry
 * reverse table built at compile time from the alphabet; each group of three bytes becomes four
 * characters of six bits each.
 */
#include "platform/base/base64.hpp"

#include <array>
#include <cstdint>

namespace wendaro {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their index; so '=' and
// white space are refused wherever the decoder looks them up.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto decode_table = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // A tail of one byte gives two characters and "==", a tail of two gives three and "="; e.g.
    // "M" becomes "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            // Padding is counted only in the last group; an '=' anywhere else is looked up in the
            // table, gets -1 and fails.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const std::int8_t v = decode_table[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;
            n |= std::uint32_t(v) << (18 - 6 * k);
        }
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad == 2) {
            // With two pad characters only 12 bits carry data, and the low 4 of them must be zero;
            // e.g. "TR==" is refused rather than read as "M".
            if ((n & 0xffff) != 0) return std::nullopt;
        } else {
            out += static_cast<char>((n >> 8) & 0xff);
            if (pad == 1) {
                if ((n & 0xff) != 0) return std::nullopt;
            } else {
                out += static_cast<char>(n & 0xff);
            }
        }
    }
    return out;
}

}  // namespace wendaro
