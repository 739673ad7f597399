/*
 * Checks options_for_job and the defaults of DownloadOptions. Traced through the cases, the
 * connection setting n decides only the two connection counts. Initial connections are n capped at
 * 8 and raised to 1 when n is 0, and per-route connections are n raised to 1. Every other field
 * keeps a fixed value, and the given limiter and runtime are kept as passed.
 */
#include "engine/job.hpp"

#include "engine/runtime.hpp"
#include "platform/base/version.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

TEST(JobOptions, ConnectionCountsComeFromTheSettingAndAllElseIsDefault) {
    auto limiter = std::make_shared<Limiter>();
    auto runtime = EngineRuntime::create();
    struct Case {
        std::uint64_t n, initial, per_route;
    };
    // For n of 32, initial is 8 and per-route is 32; for 0, both become 1.
    for (const Case c : {Case{4, 4, 4}, Case{32, 8, 32}, Case{0, 1, 1}, Case{64, 8, 64}}) {
        const DownloadOptions o = options_for_job(c.n, limiter, runtime);
        EXPECT_EQ(o.initial_connections, c.initial) << c.n;
        EXPECT_EQ(o.connections_per_route, c.per_route) << c.n;
        EXPECT_EQ(o.limiter, limiter);
        EXPECT_EQ(o.runtime, runtime);
        // The user agent is built from app_version, so it follows the build's version text.
        EXPECT_EQ(o.user_agent, "Wendaro/" + std::string(app_version));
        EXPECT_EQ(o.connect_timeout, 10s);
        EXPECT_EQ(o.header_timeout, 20s);
        EXPECT_EQ(o.data_timeout, 20s);
        EXPECT_EQ(o.max_connections, 64u);
        EXPECT_EQ(o.min_chunk, 1u << 20);
        EXPECT_EQ(o.max_chunk, 1u << 30);
        EXPECT_EQ(o.default_chunk, 4u << 20);
        EXPECT_EQ(o.chunk_secs, 8.0);
        EXPECT_EQ(o.min_split, 128u << 10);
        EXPECT_EQ(o.steal_unit, 0.4);
        EXPECT_TRUE(o.fair_share);
        EXPECT_EQ(o.write_buffer, 256u << 10);
        EXPECT_EQ(o.journal_interval, 500ms);
        EXPECT_EQ(o.tick, 250ms);
        EXPECT_FALSE(o.give_up_after.has_value());
        EXPECT_EQ(o.map_blocks, 256u);
    }
}

TEST(JobOptions, DefaultsHoldTheirOwnUnlimitedLimiter) {
    const DownloadOptions a, b;
    ASSERT_TRUE(a.limiter && b.limiter);
    // Each default-built options object holds its own limiter rather than a shared one; its limit
    // of 0 is what the test name calls unlimited.
    EXPECT_NE(a.limiter, b.limiter);
    EXPECT_EQ(a.limiter->limit(), 0u);
    EXPECT_EQ(a.initial_connections, 8u);
    EXPECT_EQ(a.connections_per_route, 32u);
}

}  // namespace
}  // namespace wendaro
