// SHA-256 digests for checking what a test downloaded, computed here and not by the engine.
//
// Thread: none; pure functions.
#pragma once

#include "tests/support/test_server.hpp"

#include <string>
#include <string_view>

namespace wendaro::test {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// The same of a content, read in blocks so that contents of many GiB need little memory.
std::string sha256_hex(const Content& content);

}  // namespace wendaro::test
