/*
 * Tests running_in(), which tells whether the calling thread is running inside the given executor.
 * Outside any handler it is false for every executor. Inside a strand it is true for that strand
 * and for the plain io_context executor, and false for a second strand on the same context.
 */
#include "platform/async/strand_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace wendaro {
namespace {

namespace asio = boost::asio;

TEST(StrandCheck, TellsWhetherTheCallerRunsInsideTheStrand) {
    asio::io_context io;
    const asio::any_io_executor plain = io.get_executor();
    const asio::any_io_executor strand = asio::make_strand(io);
    // A second, distinct strand over the same io_context.
    const asio::any_io_executor strand_of_any = asio::make_strand(plain);
    EXPECT_FALSE(running_in(strand));
    EXPECT_FALSE(running_in(strand_of_any));
    EXPECT_FALSE(running_in(plain));
    struct Seen {
        bool strand = false, other_strand = false, plain = false;
    } in_strand, on_io;
    // Each handler records all three checks from inside one executor, and the checks are compared
    // after run() returns.
    asio::post(strand, [&] { in_strand = {running_in(strand), running_in(strand_of_any), running_in(plain)}; });
    asio::post(plain, [&] { on_io = {running_in(strand), running_in(strand_of_any), running_in(plain)}; });
    io.run();
    EXPECT_TRUE(in_strand.strand);
    EXPECT_FALSE(in_strand.other_strand);
    EXPECT_TRUE(in_strand.plain);
    EXPECT_FALSE(on_io.strand);
    EXPECT_TRUE(on_io.plain);
}

}  // namespace
}  // namespace wendaro
