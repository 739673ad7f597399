#include "platform/os/descriptors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace wendaro {
namespace {

// A soft limit below the hard one is raised to it; descriptors_left follows what is open, and
// is nothing at the limit, where it cannot even look.
TEST(DescriptorLimit, IsRaisedToTheHardLimitAndWhatIsLeftIsCounted) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto left = descriptors_left();
    ASSERT_TRUE(left);
    const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(descriptors_left(), *left - 1);

    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error().text;
    EXPECT_EQ(raised->hard, saved.rlim_max);
    EXPECT_EQ(raised->soft, saved.rlim_max);
    EXPECT_EQ(descriptor_limits().value(), *raised);
    EXPECT_EQ(descriptors_left(), *left - 1 + (saved.rlim_max - 256));

    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(extra);  // every descriptor from `extra` on is over it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    EXPECT_EQ(descriptors_left(), std::nullopt);

    ::close(extra);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace wendaro
