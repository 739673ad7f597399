#include "platform/os/pipe_buffer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace wendaro {
namespace {

void put(PipeBuffer& p, const std::string& bytes) {
    ASSERT_EQ(::write(p.write_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    p.commit(bytes.size());
}

std::string take_all(PipeBuffer& p) {
    std::string out(p.size(), '\0');
    EXPECT_EQ(::read(p.read_fd(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    p.consumed(out.size());
    return out;
}

TEST(PipePool, OpensAtMostItsLimitAndKeepsOnlyDrainedPipes) {
    auto pool = PipePool::create(8192, 1, 2);
    PipeBuffer a = pool->acquire();
    PipeBuffer b = pool->acquire();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a.capacity(), 8192u);
    EXPECT_FALSE(pool->acquire());  // the limit: the caller reads through user space
    EXPECT_EQ(pool->open_count(), 2u);

    // Bytes cut off by truncate and bytes never taken are drained on the way back.
    put(a, "keep-and-drop");
    a.truncate(4);
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a.room(), 8192u - 13u);
    a = PipeBuffer();
    put(b, "unread");
    b = PipeBuffer();  // beyond `keep`: closed
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(pool->open_count(), 1u);

    PipeBuffer again = pool->acquire();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.empty());
    put(again, "fresh");
    EXPECT_EQ(take_all(again), "fresh");  // nothing of the earlier bytes is left in front
    PipeBuffer more = pool->acquire();
    EXPECT_TRUE(more);
    EXPECT_EQ(pool->open_count(), 2u);
}

TEST(PipePool, RefusesACapacityTheSystemWillNotGive) {
    auto pool = PipePool::create(std::size_t{1} << 40, 1, 4);
    EXPECT_FALSE(pool->acquire());
    EXPECT_EQ(pool->open_count(), 0u);
}

}  // namespace
}  // namespace wendaro
