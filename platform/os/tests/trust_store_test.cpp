#include "platform/os/trust_store.hpp"

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace wendaro {
namespace {

// Whether the system counts as having a store of its own (else the program falls back to its
// built-in roots), for each way SSL_CERT_FILE and SSL_CERT_DIR may name one.
TEST(SystemTrust, CountsAsAStoreOnlyAFileWithACertificateOrAFolderWithAHashedName) {
    test::TempDir dir;
    const std::string ca = test::shared_test_ca().cert_pem();
    test::write_file(dir / "ca.pem", ca);
    test::write_file(dir / "empty.pem", "");
    const std::filesystem::path hashed = dir / "hashed";
    const std::filesystem::path plain = dir / "plain";
    std::filesystem::create_directories(hashed);
    std::filesystem::create_directories(plain);
    test::write_file(hashed / "ca.pem", ca);
    test::write_file(plain / "ca.pem", ca);  // not rehashed: OpenSSL's lookup never finds it
    ASSERT_EQ(std::system(("openssl rehash " + hashed.string()).c_str()), 0);
    const std::string missing = (dir / "missing").string();
    const std::string both_dirs = plain.string() + ":" + hashed.string();

    struct Case {
        std::string file;
        std::string dirs;
        bool store;
    };
    const std::vector<Case> cases = {
        {(dir / "ca.pem").string(), missing, true},
        {(dir / "empty.pem").string(), missing, false},
        {missing, missing, false},
        {missing, plain.string(), false},
        {missing, hashed.string(), true},
        {missing, both_dirs, true},
    };
    for (const Case& c : cases) {
        test::ScopedEnv file("SSL_CERT_FILE", c.file.c_str());
        test::ScopedEnv dirs("SSL_CERT_DIR", c.dirs.c_str());
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
        EXPECT_EQ(load_system_trust(store.get()), c.store) << c.file << " " << c.dirs;
    }
}

}  // namespace
}  // namespace wendaro
