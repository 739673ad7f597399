/*
 * Checks that system errors, built from errno or from std::error_code, render as the system's
 * description followed by "(os error N)", while own messages keep their text unchanged.
 */
#include "platform/os/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace wendaro {
namespace {

TEST(OsError, SystemErrorsCarryTheirCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(ENOSPC).text, "No space left on device (os error 28)");
    EXPECT_EQ(IoError::from(std::error_code(ECONNREFUSED, std::system_category())).text,
              "Connection refused (os error 111)");
    EXPECT_EQ(IoError::own("connect timed out").text, "connect timed out");
}

}  // namespace
}  // namespace wendaro
