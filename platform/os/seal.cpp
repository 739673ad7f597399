/*
 * Keeps a 32-byte key in a key file and seals and unseals text under it with AES-256-GCM through
 * OpenSSL. load_seal_key opens the file and, when it is missing and creation is allowed, has
 * make_key write a random key to a temporary file and link it into place; read_key checks the file
 * before reading it. seal_with and unseal_with keep no state and write or check the layout: format
 * byte, nonce, cipher text, tag. Sealer caches the loaded key under its mutex and hands each call
 * a copy that the call wipes after use.
 */
#include "platform/os/seal.hpp"

#include "platform/base/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendaro {
namespace {

constexpr unsigned char format_byte = 1;
constexpr std::size_t nonce_len = 12;
constexpr std::size_t tag_len = 16;
constexpr std::uint64_t max_plain = std::uint64_t{1} << 32;  // 4 GiB, excluded
// EVP update calls take an int length, so longer texts go in pieces of 2^30 bytes; 3 GiB takes
// three calls.
constexpr int max_update = 1 << 30;                          // bytes per EVP update call

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The context is null when allocation fails; seal_with and unseal_with check it before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// write may take fewer bytes than asked, so the loop continues with the rest.
Result<void, IoError> write_all(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<SealKey, IoError> read_key(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
    // Checks the open descriptor rather than the path, so the file checked is the file read; every
    // group and other permission bit must be clear.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_size != 32)
        return IoError::own("the seal key file is not a private 32-byte file");
    SealKey key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(key.data(), key.size());
            return IoError::from_errno(errno);
        }
        if (n == 0) {
            OPENSSL_cleanse(key.data(), key.size());
            return IoError::own("the seal key file is shorter than 32 bytes");
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Writes a fresh key to a private temporary file and links it to `key_file`. Returns the
// key on success, none when another writer linked first (EEXIST), or the error.
Result<std::optional<SealKey>, IoError> make_key(const std::filesystem::path& key_file) {
    SealKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return IoError::own("no random bytes for the seal key");
    unsigned char tag[8];
    if (RAND_bytes(tag, sizeof tag) != 1) return IoError::own("no random bytes for the seal key");
    // A random suffix keeps concurrent writers from colliding on the temporary name.
    const std::string tmp = key_file.string() + ".tmp-" + to_hex(tag);
    Result<std::optional<SealKey>, IoError> result = std::optional<SealKey>{};
    {
        // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a
        // link; mode 0600 gives the permissions read_key demands.
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (f.fd < 0) {
            OPENSSL_cleanse(key.data(), key.size());
            return IoError::from_errno(errno);
        }
        // The key is synced before linking, so the linked name leads to bytes already on disk.
        auto written = write_all(f.fd, key.data(), key.size());
        if (!written) result = written.error();
        else if (::fsync(f.fd) != 0) result = IoError::from_errno(errno);
    }
    if (result) {
        // link does not replace an existing name: on EEXIST result stays an empty optional and the
        // caller reads the other writer's key.
        if (::link(tmp.c_str(), key_file.c_str()) == 0) result = std::optional<SealKey>{key};
        else if (errno != EEXIST) result = IoError::from_errno(errno);
    }
    ::unlink(tmp.c_str());
    // The temporary name is removed on every path and this local copy is wiped; result holds its
    // own copy.
    OPENSSL_cleanse(key.data(), key.size());
    if (result && result->has_value()) {
        // Syncs the directory so the new link itself lasts; a bare file name syncs the current
        // directory.
        Fd dir{::open(key_file.parent_path().empty() ? "." : key_file.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd >= 0) ::fsync(dir.fd);
    }
    return result;
}

}  // namespace

Result<SealKey, IoError> load_seal_key(const std::filesystem::path& key_file, bool create) {
    // Two rounds: a key made by a concurrent writer between our open and our link is read back.
    for (int round = 0; round < 2; ++round) {
        // Without waiting: a FIFO planted at the name would hold the open until a writer came.
        Fd f{::open(key_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        if (f.fd >= 0) return read_key(f.fd);
        if (errno != ENOENT || !create) return IoError::from_errno(errno);
        auto made = make_key(key_file);
        if (!made) return made.error();
        // An empty result means another writer linked first; the next round opens its file.
        if (made->has_value()) return **made;
    }
    // Reached when both rounds lose the link race, e.g. the file is removed again between the
    // other writer's link and this open.
    return IoError::own("the seal key file could not be made");
}

std::optional<std::string> seal_with(const SealKey& key, std::string_view plain) {
    if (plain.size() >= max_plain) return std::nullopt;
    // Sized for the whole layout: a 5-byte text gives 1 + 12 + 5 + 16 = 34 bytes; the nonce is
    // written in place and then used as the IV.
    std::string out(1 + nonce_len + plain.size() + tag_len, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = format_byte;
    if (RAND_bytes(bytes + 1, nonce_len) != 1) return std::nullopt;
    CipherCtx c;
    if (c.ctx == nullptr) return std::nullopt;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes + 1) != 1) return std::nullopt;
    int len = 0;
    if (EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes, 1) != 1) return std::nullopt;  // the format byte as AAD
    auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    unsigned char* dst = bytes + 1 + nonce_len;
    for (std::size_t left = plain.size(); left > 0;) {
        const int step = left > std::size_t(max_update) ? max_update : static_cast<int>(left);
        if (EVP_EncryptUpdate(c.ctx, dst, &len, in, step) != 1) return std::nullopt;
        dst += len;
        in += step;
        left -= static_cast<std::size_t>(step);
    }
    // GCM writes no bytes here; the call completes the tag.
    if (EVP_EncryptFinal_ex(c.ctx, dst, &len) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_len, bytes + out.size() - tag_len) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> unseal_with(const SealKey& key, std::string_view sealed) {
    // The shortest accepted input is 29 bytes, the seal of an empty text; the subtraction runs
    // only after that check, so it cannot wrap.
    if (sealed.size() < 1 + nonce_len + tag_len || sealed.size() - 1 - nonce_len - tag_len >= max_plain)
        return std::nullopt;
    auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    if (bytes[0] != format_byte) return std::nullopt;
    std::string out(sealed.size() - 1 - nonce_len - tag_len, '\0');
    CipherCtx c;
    if (c.ctx == nullptr) return std::nullopt;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes + 1) != 1) return std::nullopt;
    int len = 0;
    // The same AAD as in seal_with, so a changed format byte fails the tag check.
    if (EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes, 1) != 1) return std::nullopt;
    const unsigned char* in = bytes + 1 + nonce_len;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t left = out.size(); left > 0;) {
        const int step = left > std::size_t(max_update) ? max_update : static_cast<int>(left);
        if (EVP_DecryptUpdate(c.ctx, dst, &len, in, step) != 1) return std::nullopt;
        dst += len;
        in += step;
        left -= static_cast<std::size_t>(step);
    }
    unsigned char tag[tag_len];
    std::copy(bytes + sealed.size() - tag_len, bytes + sealed.size(), tag);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_len, tag) != 1) return std::nullopt;
    // The text was decrypted into out before the tag was checked, so on a mismatch it is wiped
    // before returning none.
    if (EVP_DecryptFinal_ex(c.ctx, dst, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

Sealer::Sealer(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

Sealer::~Sealer() {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

Result<SealKey, IoError> Sealer::key(bool create) {
    std::lock_guard lock(mutex_);
    // Only a successful load is cached; after a failure the next call tries again.
    if (!key_) {
        auto loaded = load_seal_key(key_file_, create);
        if (!loaded) return loaded.error();
        key_ = *loaded;
        OPENSSL_cleanse(loaded->data(), loaded->size());
    }
    // Returns a copy so the encryption runs outside the lock.
    return *key_;
}

Result<std::string, IoError> Sealer::seal(std::string_view plain) {
    auto k = key(true);
    if (!k) return k.error();
    auto out = seal_with(*k, plain);
    OPENSSL_cleanse(k->data(), k->size());
    if (!out) return IoError::own("the text could not be sealed");
    return std::move(*out);
}

std::optional<std::string> Sealer::unseal(std::string_view sealed) {
    // create = false: unsealing with no key file gives none instead of making a key that could not
    // match.
    auto k = key(false);
    if (!k) return std::nullopt;
    auto out = unseal_with(*k, sealed);
    OPENSSL_cleanse(k->data(), k->size());
    return out;
}

}  // namespace wendaro
