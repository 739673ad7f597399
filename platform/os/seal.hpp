// Sealing small secrets for the current user (the sensitive request headers of a download).
//
// AES-256-GCM under a 32-byte key that is made from the system random source on the first
// seal and kept in a key file that only its owner may read or write (mode 0600). The sealed
// bytes are: one format byte (1), the 12-byte nonce, the cipher text, the 16-byte tag.
// Unsealing gives back exactly the bytes that were sealed; damaged bytes, another key, or a
// missing key give none. Unsealing never creates a key; a seal that fails says why.
//
// Thread: any; a Sealer may be shared, its key cache is behind a mutex held only for the
// load of the key (never during the encryption).
// Owner: the Sealer owns its copy of the key and wipes it when it goes.
#pragma once

#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

using SealKey = std::array<unsigned char, 32>;

// The key stored in `key_file`. With `create` set and no file there, a new random key is
// written to a private temporary file and linked into place, so that two processes racing
// on the first seal both end with the key that won, and no reader ever sees half a key.
// A key file that is not a regular file of exactly 32 bytes owned by this user, or that
// others may read or write, is refused.
Result<SealKey, IoError> load_seal_key(const std::filesystem::path& key_file, bool create);

// Seals `plain` under `key` with a fresh random nonce. None when the input is 4 GiB or
// longer or the cipher fails.
std::optional<std::string> seal_with(const SealKey& key, std::string_view plain);
// None when `sealed` is not a whole sealed text made with `key`.
std::optional<std::string> unseal_with(const SealKey& key, std::string_view sealed);

class Sealer {
public:
    explicit Sealer(std::filesystem::path key_file);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Loads or makes the key on first use; the reason when that or the cipher fails.
    Result<std::string, IoError> seal(std::string_view plain);
    // Loads an existing key on first use; none when there is none or the bytes do not unseal.
    std::optional<std::string> unseal(std::string_view sealed);

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    Result<SealKey, IoError> key(bool create);

    std::filesystem::path key_file_;
    std::mutex mutex_;
    std::optional<SealKey> key_;
};

// The key file's name in the state folder.
inline constexpr std::string_view seal_key_file_name = "seal-key";

}  // namespace wendaro
