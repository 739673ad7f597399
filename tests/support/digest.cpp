/*
 * Computes SHA-256 through OpenSSL's EVP interface in a small class that owns its context. One
 * overload hashes a view in a single update; the other feeds a Content to it in 8 MiB slices.
 * openssl_policy_hash instead runs the openssl command line through a shell and wraps its base64
 * output in a content security policy's quoted form.
 */
#include "tests/support/digest.hpp"

#include "platform/base/hex.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

namespace wendaro::test {
namespace {

// 8 << 20 is 8,388,608 bytes, so a 20 MiB content is read as slices of 8, 8 and 4 MiB.
constexpr std::uint64_t block = 8 << 20;  // bytes

class Sha256 {
public:
    Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // Finalizing ends the context, so each Sha256 gives one digest.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return to_hex(std::span<const unsigned char>(md, len));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.hex();
}

std::string sha256_hex(const Content& content) {
    Sha256 sha;
    // An empty content adds nothing and gives the digest of zero bytes.
    for (std::uint64_t off = 0; off < content.size; off += block)
        sha.add(content.slice(off, std::min(block, content.size - off)));
    return sha.hex();
}

std::string openssl_policy_hash(const std::filesystem::path& file) {
    // The command runs through the shell, with the file name in single quotes.
    const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return "'sha256-" + out + "'";
}

}  // namespace wendaro::test
