// Whole downloads over TLS: the system's certificate store as it is at run time decides whom
// they trust; the failures that no later try can mend, a TLS set-up that failed among them,
// end the download with their reason instead of retrying for ever.
#include "engine/runtime.hpp"
#include "tests/support/download_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
using test::ServerOptions;
using test::TestServer;

class TlsDownload : public test::DownloadFixture {
protected:
    TlsDownload() {
        // Bounds a download that would retry, so that a wrong verdict fails instead of hanging.
        options.give_up_after = 4s;
    }

    // Downloads `url` to its end: the error text ("" when it completed) and whether the
    // download ever went back to retrying.
    std::pair<std::string, bool> fetch(const std::string& url) {
        {
            std::lock_guard lock(mutex);
            snapshots.clear();
        }
        Job job;
        job.urls.push_back(*parse_url(url));
        job.dir = dir.path() / "out";
        auto r = run(std::move(job));
        const bool retried = seen([](const Snapshot& s) { return s.phase == Phase::retrying; });
        return {r ? std::string() : r.error().to_string(), retried};
    }
};

TEST_F(TlsDownload, FailuresThatCannotHealEndTheDownloadWithTheirReason) {
    const auto& ca = test::shared_test_ca();
    struct Case {
        const char* what;
        ServerOptions options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong host", {.tls = ca.wrong_name()}, "tls: invalid peer certificate: hostname mismatch"},
        {"expired", {.tls = ca.expired()}, "tls: invalid peer certificate: certificate has expired"},
        {"self-signed", {.tls = ca.self_signed()}, "tls: invalid peer certificate: self-signed certificate"},
        {"TLS 1.0 and 1.1 only",
         {.tls = ca.localhost(), .old_tls_only = true},
         "tls: the server does not speak TLS 1.2 or 1.3 (tlsv1 alert protocol version)"},
        {"plain HTTP port", {}, "tls: the server did not answer in TLS (wrong version number)"},
    };
    for (const Case& c : cases) {
        TestServer https(c.options);
        https.file("/f", {.content = test::Content::seeded(1000)});
        std::string url = https.url("/f", "localhost");
        if (!https.https()) url.replace(0, 4, "https");
        auto [error, retried] = fetch(url);
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(retried) << c.what;
    }
    // A server whose certificate holds completes.
    TestServer good({.tls = ca.localhost()});
    good.file("/f", {.content = test::Content::seeded(1000)});
    EXPECT_EQ(fetch(good.url("/f", "localhost")).first, "");
}

TEST_F(TlsDownload, ATlsSetUpThatFailedIsTheErrorOfHttpsDownloadsAlone) {
    // Roots as a broken bundle holds them.
    options.runtime = std::make_shared<EngineRuntime>(
        [] { return make_tls_config("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"); });
    server.file("/plain", {.content = test::Content::seeded(1000)});
    TestServer https({.tls = test::shared_test_ca().localhost()});
    https.file("/f", {.content = test::Content::seeded(1000)});

    EXPECT_EQ(fetch(server.url("/plain")).first, "");
    for (int i = 0; i < 2; ++i) {
        auto [error, retried] = fetch(https.url("/f", "localhost"));
        EXPECT_TRUE(error.starts_with("tls: cannot load the trusted roots: ")) << error;
        EXPECT_FALSE(retried);
    }
    EXPECT_EQ(fetch(server.url("/plain")).first, "");
}

TEST_F(TlsDownload, TrustsTheSystemStoreAsItIsAtRunTime) {
    const auto& ca = test::shared_test_ca();
    TestServer https({.tls = ca.localhost()});
    https.file("/f", {.content = test::Content::seeded(1000)});
    const std::string url = https.url("/f", "localhost");
    const std::string unknown = "tls: invalid peer certificate: unable to get local issuer certificate";
    const std::filesystem::path ca_file = dir.path() / "ca.pem";
    test::write_file(ca_file, ca.cert_pem());
    const std::filesystem::path hashed = dir.path() / "certs";
    std::filesystem::create_directories(hashed);
    const std::string rehash = "openssl rehash " + hashed.string();

    struct Case {
        const char* what;
        const char* cert_file;
        const char* cert_dir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the system's own store", nullptr, nullptr, unknown},
        {"SSL_CERT_FILE", ca_file.c_str(), nullptr, ""},
    };
    for (const Case& c : cases) {
        test::ScopedEnv file("SSL_CERT_FILE", c.cert_file);
        test::ScopedEnv dirs("SSL_CERT_DIR", c.cert_dir);
        options.runtime = EngineRuntime::create();
        auto [error, retried] = fetch(url);
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(retried) << c.what;
    }

    // The CA goes into the hashed folder while a runtime that reads it is in use, as
    // update-ca-certificates puts one into /etc/ssl/certs: the next connection trusts it.
    test::ScopedEnv dirs("SSL_CERT_DIR", hashed.c_str());
    options.runtime = EngineRuntime::create();
    EXPECT_EQ(fetch(url).first, unknown);
    test::write_file(hashed / "test-ca.pem", ca.cert_pem());
    ASSERT_EQ(std::system(rehash.c_str()), 0);
    EXPECT_EQ(fetch(url).first, "");
}

}  // namespace
}  // namespace wendaro
