// SHA-256 digests for checking what a test downloaded, computed here and not by the engine.
//
// Thread: none; pure functions.
#pragma once

#include "tests/support/test_server.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace wendaro::test {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// The same of a content, read in blocks so that contents of many GiB need little memory.
std::string sha256_hex(const Content& content);

// What `openssl dgst -sha256 -binary FILE | base64` prints, run as that command, in a content
// security policy's form: 'sha256-BASE64'.
std::string openssl_policy_hash(const std::filesystem::path& file);

}  // namespace wendaro::test
