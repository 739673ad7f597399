#include "platform/base/result.hpp"

#include <gtest/gtest.h>

namespace wendaro {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error{"not a digit"};
    return c - '0';
}

Result<int> sum_of(char a, char b) {
    WENDARO_TRY(int x, parse_digit(a));
    WENDARO_TRY(int y, parse_digit(b));
    return x + y;
}

Result<void> check(char c) {
    WENDARO_TRYV(parse_digit(c));
    return {};
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(sum_of('3', '4').value(), 7);
    ASSERT_FALSE(sum_of('x', '4'));
    EXPECT_EQ(sum_of('x', '4').error().text, "not a digit");
    EXPECT_TRUE(check('1'));
    EXPECT_EQ(check('a').error().text, "not a digit");
}

TEST(Result, ValueOfAFailureIsABrokenInvariant) { EXPECT_THROW((void)parse_digit('x').value(), std::logic_error); }

}  // namespace
}  // namespace wendaro
