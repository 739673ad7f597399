/*
 * Exercises the socket helpers on real sockets: resolving names into stored addresses, reading
 * queued input and splicing it into a pooled pipe on a nonblocking socket pair, and finding the
 * account behind a loopback peer. The cross-account case runs only when a second account can be
 * used. The skip comes at the very end, so the own-account checks still count.
 */
#include "platform/os/os_socket.hpp"
#include "platform/os/resolve.hpp"
#include "platform/os/pipe_buffer.hpp"
#include "platform/os/user.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/raw_http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendaro {
namespace {

TEST(ResolveHost, GivesTheAddressWithItsPortAndTheResolversTextOnFailure) {
    auto numeric = resolve_host("127.0.0.1", 8080);
    ASSERT_TRUE(numeric) << numeric.error().text;
    ASSERT_EQ(numeric->size(), 1u);
    // Each address carries its own length, and an IPv4 result is exactly the size of a
    // sockaddr_in.
    ASSERT_EQ(numeric->front().size, sizeof(sockaddr_in));
    sockaddr_in a{};
    // Copied out with memcpy instead of a cast, so the byte buffer needs no alignment for
    // sockaddr_in.
    std::memcpy(&a, numeric->front().bytes.data(), sizeof a);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), 8080);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);

    auto v6 = resolve_host("::1", 443);
    ASSERT_TRUE(v6) << v6.error().text;
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(v6->front().size, sizeof(sockaddr_in6));

    // A malformed name is refused by the resolver itself, without asking a server.
    auto bad = resolve_host("bad..name", 80);
    ASSERT_FALSE(bad);
    // The resolver's failure text ends with the requested name in parentheses.
    EXPECT_TRUE(bad.error().text.ends_with(" (bad..name)")) << bad.error().text;
}

TEST(SocketCalls, SeeQueuedBytesAndSpliceThemIntoAPipe) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto pool = PipePool::create(65536, 1, 1);
    PipeBuffer pipe = pool->acquire();
    ASSERT_TRUE(pipe);

    // An empty nonblocking socket is quiet, and splicing from it fails with EAGAIN instead of
    // blocking.
    EXPECT_TRUE(socket_is_quiet(pair[0]));
    EXPECT_EQ(queued_input_bytes(pair[0]), 0u);
    auto nothing = splice_from_socket(pair[0], pipe.write_fd(), 100);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code, EAGAIN);

    ASSERT_EQ(::write(pair[1], "hello", 5), 5);
    EXPECT_FALSE(socket_is_quiet(pair[0]));
    EXPECT_EQ(queued_input_bytes(pair[0]), 5u);
    auto moved = splice_from_socket(pair[0], pipe.write_fd(), 3);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(*moved, 3u);
    // commit tells the pipe buffer how many bytes the splice put in. After 3 of the 5 bytes are
    // taken, two stay queued on the socket.
    pipe.commit(*moved);
    EXPECT_EQ(queued_input_bytes(pair[0]), 2u);

    ::close(pair[1]);
    moved = splice_from_socket(pair[0], pipe.write_fd(), 100);
    ASSERT_TRUE(moved);
    // After the writer closes, the remaining 2 bytes still come through first; only the next call
    // sees the end of the stream.
    EXPECT_EQ(*moved, 2u);
    pipe.commit(*moved);
    moved = splice_from_socket(pair[0], pipe.write_fd(), 100);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 0u);  // the end of the stream
    // A socket at the end of its stream does not count as quiet.
    EXPECT_FALSE(socket_is_quiet(pair[0]));
    ::close(pair[0]);

    // An invalid descriptor makes both calls fail instead of returning a value.
    EXPECT_FALSE(set_receive_low_water(-1, 10));
    EXPECT_FALSE(receive_buffer_size(-1));
}

// The account behind the other end of a loopback connection, for a socket of this process and
// for one another account made; none for a connection whose other end is gone.
TEST(SocketCalls, TellTheAccountAtTheOtherEndOfALoopbackConnection) {
    // Port 0 lets the system choose a free port, which is read back with getsockname.
    auto listener = open_loopback_listener(0, 8);
    ASSERT_TRUE(listener) << listener.error().text;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(*listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const std::uint16_t port = ntohs(bound.sin_port);
    auto accept_one = [&] {
        pollfd p{*listener, POLLIN, 0};
        // Waits up to 5 s for a pending connection before accepting it.
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        return ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    };

    test::RawHttpClient mine(port);
    const int from_mine = accept_one();
    EXPECT_EQ(tcp_peer_user_id(from_mine), current_user_id());

    test::OtherUser other;
    // why_not is empty when a second account can be used; otherwise this part is left out.
    if (!other.why_not()) {
        auto sockets = other.make_sockets(1);
        ASSERT_EQ(sockets.size(), 1u);
        test::RawHttpClient theirs(sockets.front(), port);
        ASSERT_TRUE(theirs.connected());
        const int from_theirs = accept_one();
        EXPECT_EQ(tcp_peer_user_id(from_theirs), other.uid());
        ::close(from_theirs);
    }

    {
        test::RawHttpClient gone(port);
        ::shutdown(gone.fd(), SHUT_RDWR);
    }
    const int from_gone = accept_one();
    // The lookup may still find the peer for a short while after the client shuts down, so this
    // retries up to 100 times at 10 ms, 1 s in all, before expecting nullopt.
    for (int i = 0; i < 100 && tcp_peer_user_id(from_gone); ++i) ::usleep(10'000);
    EXPECT_EQ(tcp_peer_user_id(from_gone), std::nullopt);
    EXPECT_EQ(tcp_peer_user_id(-1), std::nullopt);

    ::close(from_gone);
    ::close(from_mine);
    close_descriptor(*listener);
    // The skip comes only after every descriptor is closed, so skipping leaks nothing.
    if (other.why_not()) GTEST_SKIP() << "only this account's end was told: " << *other.why_not();
}

}  // namespace
}  // namespace wendaro
