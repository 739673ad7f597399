/*
 * Parses checksum specs and hashes files through OpenSSL's EVP digest interface. parse_checksum
 * takes the algorithm from the digest's length and rejects a spec whose named algorithm disagrees
 * with it. hash_file reads the file in hash_buffer_size pieces into the digest and returns the
 * result as hex text.
 */
#include "engine/hash.hpp"

#include "platform/base/ascii.hpp"
#include "platform/os/files.hpp"
#include "platform/base/hex.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace wendaro {

namespace {

const EVP_MD* digest_of(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::sha256: return EVP_sha256();
        case HashAlgo::sha1: return EVP_sha1();
        case HashAlgo::md5: return EVP_md5();
    }
    // Out-of-range enum values fall back to SHA-256, as in the two functions below.
    return EVP_sha256();
}

}  // namespace

std::string_view to_string(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::sha256: return "sha256";
        case HashAlgo::sha1: return "sha1";
        case HashAlgo::md5: return "md5";
    }
    return "sha256";
}

std::size_t hex_length(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::sha256: return 64;
        case HashAlgo::sha1: return 40;
        case HashAlgo::md5: return 32;
    }
    return 64;
}

std::optional<ChecksumSpec> parse_checksum(std::string_view text) {
    text = trim_ascii_space(text);
    std::optional<std::string> name;
    std::string_view digest = text;
    // Whichever of "=" or ":" comes first separates; the name loses hyphens and case, so "SHA-256:
    // ..." names sha256.
    if (const auto sep = text.find_first_of("=:"); sep != std::string_view::npos) {
        name.emplace();
        for (char c : trim_ascii_space(text.substr(0, sep)))
            if (c != '-') *name += ascii_lower(c);
        digest = trim_ascii_space(text.substr(sep + 1));
    }
    if (digest.empty()) return std::nullopt;
    for (char c : digest)
        if (!is_hex_digit(c)) return std::nullopt;
    ChecksumSpec checksum;
    // The length alone picks the algorithm: 32 digits md5, 40 sha1, 64 sha256; any other length
    // rejects the spec.
    switch (digest.size()) {
        case 32: checksum.algo = HashAlgo::md5; break;
        case 40: checksum.algo = HashAlgo::sha1; break;
        case 64: checksum.algo = HashAlgo::sha256; break;
        default: return std::nullopt;
    }
    // A name that differs, e.g. "sha1=" before 64 digits, rejects the spec; an empty name before
    // the separator matches no algorithm and fails too.
    if (name && *name != to_string(checksum.algo)) return std::nullopt;
    checksum.hex.reserve(digest.size());
    for (char c : digest) checksum.hex += ascii_lower(c);
    return checksum;
}

Result<std::string, IoError> hash_file(const std::filesystem::path& path, HashAlgo algo) {
    WENDARO_TRY(FileHandle file, open_for_sequential_read(path));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_of(algo), nullptr) != 1)
        return IoError::own("cannot start the digest");
    std::vector<char> buffer(hash_buffer_size);
    for (;;) {
        WENDARO_TRY(const std::size_t n, read_some(file, buffer));
        // A zero-byte read marks the end, so an empty file yields the digest of no input.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return IoError::own("cannot finish the digest");
    // len is the digest's size in bytes, e.g. 32 for SHA-256, giving 64 hex digits.
    return to_hex(std::span<const unsigned char>(md, len));
}

}  // namespace wendaro
