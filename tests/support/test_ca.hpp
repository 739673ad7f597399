// A certificate authority made at test time, for HTTPS servers on the loopback address.
// Keys are P-256 (fast to make); certificates are X.509 v3 with subject alternative names.
//
// Thread: a TestCa may be used from any thread after construction (issue() is const and
// touches only its own objects); shared_test_ca() is made once per process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace wendaro::test {

// A certificate and its private key, both PEM.
struct CertKey {
    std::string cert_pem;
    std::string key_pem;
};

struct LeafSpec {
    std::vector<std::string> dns_names{};     // subject alternative DNS names
    std::vector<std::string> ip_addresses{};  // subject alternative IP addresses ("127.0.0.1", "::1")
    // Validity relative to now.
    std::chrono::seconds not_before{-3600};
    std::chrono::seconds not_after{24 * 3600};
};

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, PEM: what a client must trust.
    const std::string& cert_pem() const { return cert_pem_; }

    CertKey issue(const LeafSpec& spec) const;
    // For "localhost" and 127.0.0.1.
    CertKey localhost() const;
    // For "wrong.example" only.
    CertKey wrong_name() const;
    // For "localhost" and 127.0.0.1, expired a day ago.
    CertKey expired() const;
    // For the IP address 127.0.0.1 only, no DNS name.
    CertKey ip_only() const;
    // For "localhost" and 127.0.0.1, signed by its own key: no CA vouches for it.
    CertKey self_signed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string cert_pem_;
};

// One CA for the whole test process.
const TestCa& shared_test_ca();

}  // namespace wendaro::test
