#include "platform/os/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace wendaro {

namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// "HHHHHHHH.N": eight hexadecimal digits, a dot and a decimal suffix, as c_rehash names them.
bool hashed_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == 8) continue;
        const auto c = static_cast<unsigned char>(name[i]);
        if (i < 8 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
    }
    return true;
}

bool holds_hashed_name(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (const dirent* e = readdir(d.get()))
        if (hashed_name(e->d_name)) return true;
    return false;
}

}  // namespace

bool load_system_trust(X509_STORE* store) {
    const std::string file = from_env(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string dirs = from_env(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    bool any = false;
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
        any = X509_load_cert_crl_file(lookup, file.c_str(), X509_FILETYPE_PEM) > 0;
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM);
        for (std::size_t start = 0; start <= dirs.size();) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            if (end > start && holds_hashed_name(dirs.substr(start, end - start))) any = true;
            start = end + 1;
        }
    }
    // A missing file or folder leaves its failure queued on this thread, where a later TLS
    // error would be read together with it.
    ERR_clear_error();
    return any;
}

}  // namespace wendaro
