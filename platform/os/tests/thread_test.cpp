#include "platform/os/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>

namespace wendaro {
namespace {

TEST(OsThread, RunsNamedWithItsStackAndIsJoinedByItsOwner) {
    std::string name;
    std::size_t stack = 0;
    {
        auto t = OsThread::start(
            [&] {
                std::ifstream("/proc/thread-self/comm") >> name;
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            },
            1 << 20, "a-rather-long-thread-name");
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_TRUE(t->joinable());
    }  // joined here: what the body wrote is there to read
    EXPECT_EQ(name, "a-rather-long-t");
    EXPECT_GE(stack, std::size_t{1} << 20);
}

TEST(OsThread, AThreadThatIsItsOwnLastOwnerLetsItselfGo) {
    auto holder = std::make_shared<OsThread>();
    auto started = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    auto t = OsThread::start(
        [holder, started, done]() mutable {
            started->get_future().wait();
            holder.reset();  // the last owner: the thread lets itself go instead of waiting for itself
            done->set_value();
        },
        1 << 20, "self");
    ASSERT_TRUE(t);
    *holder = std::move(*t);
    std::weak_ptr<OsThread> weak = holder;
    holder.reset();  // the body's copy is the last owner now
    started->set_value();
    ended.wait();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace wendaro
