// Checksums: the user's checksum text and the digest of a finished file.
//
// Thread: parse_checksum is pure; hash_file blocks on file reads and belongs on the blocking
// pool, never on an asynchronous worker.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

enum class HashAlgo : std::uint8_t { sha256, sha1, md5 };

// "sha256", "sha1", "md5".
std::string_view to_string(HashAlgo algo);
// Hexadecimal digits of a digest: 64, 40, 32.
std::size_t hex_length(HashAlgo algo);

struct ChecksumSpec {
    std::string hex;  // lower-case hexadecimal, of the algorithm's length
    HashAlgo algo = HashAlgo::sha256;
    bool operator==(const ChecksumSpec&) const = default;
};

// "NAME:DIGEST", "NAME=DIGEST" or a bare digest whose length names the algorithm; any letter
// case, blanks around the parts; "-" is ignored in the name (SHA-256). Nothing when the text
// is not a valid checksum.
std::optional<ChecksumSpec> parse_checksum(std::string_view text);

// Bytes the file is read in, with one buffer for the whole file.
inline constexpr std::size_t hash_buffer_size = 1 << 20;

// The file's digest in lower-case hexadecimal, or the I/O error of opening or reading it.
Result<std::string, IoError> hash_file(const std::filesystem::path& path, HashAlgo algo);

}  // namespace wendaro
