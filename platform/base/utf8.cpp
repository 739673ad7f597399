/*
 * Decodes UTF-8 one code point at a time under the strict byte ranges of well-formed UTF-8, and
 * encodes code points back. replace_invalid_utf8 walks text with next_code_point, copies valid
 * stretches in bulk and writes U+FFFD at each place where decoding stopped.
 */
#include "platform/base/utf8.hpp"

namespace wendaro {

// Precondition: i < s.size(), since byte(i) reads s[i] unchecked.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // Only the second byte gets a narrower range. E0 needs A0..BF, which excludes overlong forms.
    // ED needs 80..9F, which excludes surrogates. F0 needs 90..BF and F4 needs 80..8F, which keeps
    // results within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return std::nullopt;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 1; n < len; ++n, ++k) {
        const unsigned char lower = n == 1 ? lo : 0x80;
        const unsigned char upper = n == 1 ? hi : 0xBF;
        // On a bad or missing byte, i stops at that byte rather than past it, so the next decode
        // starts there. For example, E2 82 41 skips E2 82 and then reads 41 as 'A'.
        if (k >= s.size() || byte(k) < lower || byte(k) > upper) {
            i = k;
            return std::nullopt;
        }
        c = (c << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // start of the valid stretch not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // Valid sequences only move i; their bytes are copied later from run, when a fault or the
        // end arrives.
        if (next_code_point(s, i)) continue;
        out.append(s.substr(run, start - run));
        append_utf8(out, 0xFFFD);
        run = i;
    }
    out.append(s.substr(run));
    return out;
}

}  // namespace wendaro
