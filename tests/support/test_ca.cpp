/*
 * Builds a certificate authority in memory with OpenSSL: a fresh P-256 key and a self-signed CA
 * certificate at construction, then a leaf certificate signed by that key on each issue. make_cert
 * fills in the common fields, and callers add extensions before signing, because the signature
 * must cover them. Results leave as PEM text, and every checked OpenSSL failure throws
 * std::runtime_error. Each leaf key lives only for its call, while the CA key and certificate stay
 * in Impl.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace wendaro::test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey make_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Writes the key unencrypted (no cipher, no password) into a memory BIO, then copies the bytes out
// before the BIO is freed.
std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Builds the extension from OpenSSL's config syntax, such as "critical,CA:TRUE". Naming the issuer
// in the context lets values like "keyid:always" and "hash" reach the keys they refer to.
// X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// not_before and not_after are offsets from now in seconds, negative for the past. A null issuer
// makes the certificate name itself as issuer. issuer_key is not used here; signing is left to the
// caller.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               std::chrono::seconds not_before, std::chrono::seconds not_after) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive, because DER integers are signed.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

}  // namespace

struct TestCa::Impl {
    Pkey key;
    Cert cert;
};

// Valid from a day ago to 30 days ahead.
TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = make_key();
    impl_->cert = make_cert(impl_->key.get(), "Wendaro Test CA", nullptr, nullptr, std::chrono::hours(-24),
                            std::chrono::hours(24 * 30));
    X509* c = impl_->cert.get();
    // The CA is passed as its own issuer, so "hash" takes the CA's own public key.
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "sign CA");
    cert_pem_ = test::cert_pem(c);
}

TestCa::~TestCa() = default;

CertKey TestCa::issue(const LeafSpec& spec) const {
    Pkey key = make_key();
    // The common name is the first DNS name, else the first IP address, else "leaf".
    std::string cn = !spec.dns_names.empty()      ? spec.dns_names.front()
                     : !spec.ip_addresses.empty() ? spec.ip_addresses.front()
                                                  : std::string("leaf");
    Cert cert = make_cert(key.get(), cn, impl_->cert.get(), impl_->key.get(), spec.not_before, spec.not_after);
    std::string san;
    for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    X509* c = cert.get();
    add_ext(c, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(c, impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    // "keyid:always" copies the CA's subject key identifier into the leaf; with "always", a
    // failure to get it fails the extension.
    add_ext(c, impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(c, impl_->cert.get(), NID_subject_alt_name, san);
    check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "sign leaf");
    return CertKey{test::cert_pem(c), key_pem(key.get())};
}

CertKey TestCa::localhost() const { return issue(LeafSpec{{"localhost"}, {"127.0.0.1"}}); }

CertKey TestCa::wrong_name() const { return issue(LeafSpec{{"wrong.example"}, {}}); }

CertKey TestCa::expired() const {
    LeafSpec spec{{"localhost"}, {"127.0.0.1"}};
    spec.not_before = std::chrono::hours(-72);
    spec.not_after = std::chrono::hours(-24);
    return issue(spec);
}

CertKey TestCa::ip_only() const { return issue(LeafSpec{{}, {"127.0.0.1"}}); }

CertKey TestCa::self_signed() const {
    Pkey key = make_key();
    // Signed with its own key and given no CA extensions; valid from an hour ago to a day ahead.
    Cert cert = make_cert(key.get(), "localhost", nullptr, nullptr, std::chrono::hours(-1), std::chrono::hours(24));
    X509* c = cert.get();
    add_ext(c, c, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(X509_sign(c, key.get(), EVP_sha256()) > 0, "sign self-signed");
    return CertKey{test::cert_pem(c), key_pem(key.get())};
}

// A function-local static: built on the first call, initialised only once even when several
// threads call at the same time, and kept until exit.
const TestCa& shared_test_ca() {
    static const TestCa ca;
    return ca;
}

}  // namespace wendaro::test
