/*
 * Loads or creates the bridge's pairing token and checks the proofs made with it.
 * load_or_create_token keeps the trimmed text of the token file when it is usable, and otherwise
 * writes fresh random hex digits. token_matches compares a presented token with the kept one in
 * constant time. verify_signature and sign_nonce both key hmac_sha256 with the token's text bytes,
 * and verify_signature also compares in constant time with CRYPTO_memcmp.
 */
#include "bridge/token.hpp"

#include "platform/async/diagnostics.hpp"
#include "platform/os/files.hpp"
#include "platform/base/json.hpp"
#include "platform/os/random.hpp"
#include "platform/base/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace wendaro {

namespace {

// A kept token needs at least this many hexadecimal digits; a shorter or non-hex text is replaced
// by a new token.
constexpr std::size_t MIN_KEPT_DIGITS = 32;
// 24 random bytes, written as two hex digits each, give a new token of 48 digits.
constexpr std::size_t NEW_TOKEN_BYTES = 24;

// The Unicode White_Space set: the code points listed in the cases, plus U+2000 to U+200A taken by
// the default branch.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_usable_token(std::string_view t) {
    return t.size() >= MIN_KEPT_DIGITS && std::all_of(t.begin(), t.end(), is_hex_digit);
}

// Writes the whole file with mode 0600 through a temporary file beside it that is made anew
// (never through a link or a file left there) and then moved over it.
Result<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return write_file_replacing(path, tmp, bytes, 0600);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    // Each pass decodes the first code point, and i becomes its length in bytes; invalid UTF-8 or
    // a code point that is not white space ends the loop.
    for (;;) {
        std::size_t i = 0;
        auto c = next_code_point(s, i);
        if (!c || !is_white_space(*c)) break;
        s.remove_prefix(i);
    }
    while (!s.empty()) {
        // The last code point starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        auto c = next_code_point(s, i);
        // The trailing code point must end exactly at the string's end; otherwise the bytes there
        // are invalid and are kept. Example: for "ab" followed by E3 80 80 (U+3000), start steps
        // back from 4 to 2, U+3000 is read, i reaches 5, which is the size, and three bytes are
        // removed.
        if (!c || i != s.size() || !is_white_space(*c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

Result<std::string, IoError> load_or_create_token(const std::filesystem::path& state_dir) {
    const auto path = state_dir / TOKEN_FILE_NAME;
    // A missing file is the only silent failure; any other read error is reported. Invalid UTF-8
    // or an unusable text falls through to a new token without a report.
    if (auto text = read_small_file(path, MAX_TOKEN_FILE_BYTES); text && json::is_valid_utf8(*text)) {
        std::string_view kept = trim_white_space(*text);
        if (is_usable_token(kept)) return std::string(kept);
    } else if (!text && text.error().code != ENOENT) {
        report("bridge",
               path.string() + " cannot be used (" + text.error().text + "): a new pairing token replaces it");
    }
    std::array<std::byte, NEW_TOKEN_BYTES> raw{};
    WENDARO_TRYV(fill_random(raw));
    std::string token = to_hex(raw);
    // The random bytes are wiped once their hex text exists; only the text outlives this function.
    OPENSSL_cleanse(raw.data(), raw.size());
    // The folders are made before the write so that the temporary file has a place to go.
    WENDARO_TRYV(make_private_folders(state_dir));
    WENDARO_TRYV(write_private_file(path, token));
    return token;
}

bool token_matches(std::string_view token, std::string_view presented) {
    presented = trim_white_space(presented);
    // Lengths are compared first, and CRYPTO_memcmp then takes the same time for every text of the
    // token's length.
    if (presented.size() != token.size()) return false;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

Sha256Tag hmac_sha256(std::string_view key, std::string_view data) {
    Sha256Tag tag{};
    unsigned int len = 0;
    // A zero-length key still needs a valid pointer.
    static const unsigned char empty = 0;
    // A key longer than HMAC's int length is replaced by its digest, as HMAC does itself
    // with keys longer than a block.
    Sha256Tag short_key{};
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        unsigned int n = 0;
        EVP_Digest(key.data(), key.size(), short_key.data(), &n, EVP_sha256(), nullptr);
        key = std::string_view(reinterpret_cast<const char*>(short_key.data()), short_key.size());
    }
    const void* key_ptr = key.empty() ? static_cast<const void*>(&empty) : key.data();
    const unsigned char* data_ptr = data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
    HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), tag.data(), &len);
    return tag;
}

bool verify_signature(std::string_view token, std::string_view body, std::string_view signature) {
    signature = trim_white_space(signature);
    // An odd count of characters cannot be whole bytes, and non-ASCII bytes are refused before any
    // digit is parsed.
    if (signature.size() % 2 != 0) return false;
    if (std::any_of(signature.begin(), signature.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return false;
    Sha256Tag presented{};
    std::size_t n = 0;
    // Pairs beyond the 32nd are still parsed, so a bad digit anywhere gives false, but they are
    // only counted in n. n must end at 32, which means exactly 64 digits.
    for (std::size_t i = 0; i < signature.size(); i += 2, ++n) {
        auto b = next_hex_byte(signature, i);
        if (!b) return false;
        if (n < presented.size()) presented[n] = *b;
    }
    if (n != presented.size()) return false;
    // The expected tag is computed only after the signature's format has passed every check.
    Sha256Tag expected = hmac_sha256(token, body);
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string sign_nonce(std::string_view token, std::string_view nonce) {
    Sha256Tag tag = hmac_sha256(token, nonce);
    return to_hex(tag);
}

}  // namespace wendaro
