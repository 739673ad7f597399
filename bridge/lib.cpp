#include "bridge/lib.hpp"

#include "bridge/wire.hpp"
#include "platform/async/diagnostics.hpp"
#include "platform/async/strand_check.hpp"
#include "platform/os/os_socket.hpp"
#include "platform/os/user.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>

namespace wendaro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Connections the kernel holds until the accept task takes them (it caps the number at
// net.core.somaxconn). Under a flood of connections that the shares refuse and their makers open
// again at once, a short queue would overflow, and a connection that meets a full queue (the
// user's own browser's among them) waits a second or more for its next try.
constexpr int LISTEN_BACKLOG = 4096;

using IoOutcome = std::tuple<beast::error_code, std::size_t>;

// What `operation` gives, or the time-out error once `clock` reaches `deadline` (the operation
// is then cancelled). Bytes that move meanwhile do not move the deadline.
asio::awaitable<IoOutcome> before(const Clock& clock, Instant deadline, asio::awaitable<IoOutcome> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(operation) || clock.sleep_until(deadline));
    if (raced.index() == 1) co_return IoOutcome{beast::error::timeout, 0};
    co_return std::get<0>(std::move(raced));
}

// Writes all of `bytes` within REPLY_DEADLINE; false when that failed. A reply nearly always
// fits in the socket's buffer at once: only the rest of one that does not waits, and is timed.
// The socket is non-blocking (serve_connection), so the first try never waits.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, const std::string& bytes, const Clock& clock) {
    boost::system::error_code ec;
    const std::size_t sent = stream.socket().write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (sent == bytes.size()) co_return true;
    auto [late, n] =
        co_await before(clock, clock.now() + REPLY_DEADLINE,
                        asio::async_write(stream, asio::buffer(bytes.data() + sent, bytes.size() - sent), use_tuple));
    co_return !late;
}

// The body of the request in progress, read from the connection through its parser within
// BODY_DEADLINE of the first read.
class SocketBody final : public RequestBody {
public:
    SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser, const Clock& clock)
        : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock) {}

    asio::awaitable<Result<std::string, boost::system::error_code>> read_all(std::size_t limit) override {
        assert_running_in(stream_.get_executor());
        const Instant deadline = clock_.now() + BODY_DEADLINE;
        std::string body;
        parser_.collect_body(&body, limit);
        if (!parser_.is_done() && parser_.http_version() == 11 && expects_continue()) {
            auto [ec, n] =
                co_await before(clock_, deadline, asio::async_write(stream_, asio::buffer(CONTINUE), use_tuple));
            if (ec) co_return ec;
        }
        if (!parser_.is_done()) {
            auto [ec, n] = co_await before(clock_, deadline, http::async_read(stream_, buffer_, parser_, use_tuple));
            if (ec) co_return ec;
        }
        co_return body;
    }

private:
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

    // A client that sent "Expect: 100-continue" waits for the interim reply before the body.
    bool expects_continue() const {
        auto expect = header_text(parser_.request(), "expect");
        return expect && beast::iequals(*expect, "100-continue");
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    const Clock& clock_;
};

// The open connections of each share. A slot is one connection's place in its share, given back
// when the slot goes (with the connection's task).
class ConnectionShares {
public:
    class Slot {
    public:
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (count_) count_->fetch_sub(1);
        }

    private:
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    // A place in the share of the program's own account or in that of the others, when there
    // is one left.
    std::optional<Slot> take(bool own_account) {
        auto& count = own_account ? own_ : others_;
        const std::size_t cap = own_account ? OWN_ACCOUNT_CONNECTIONS : OTHER_ACCOUNTS_CONNECTIONS;
        // Only the accept task takes places, so the count cannot rise between the look and the add.
        if (count->load() >= cap) return std::nullopt;
        count->fetch_add(1);
        return Slot(count);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> own_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> others_ = std::make_shared<std::atomic<std::size_t>>(0);
};

asio::awaitable<void> serve_in_slot(tcp::socket socket, BridgeContext context, ConnectionShares::Slot) {
    co_await serve_connection(std::move(socket), std::move(context));
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
    return peer.is_v6() && peer.to_v6() == asio::ip::address_v6::loopback();
}

std::vector<TakenPort> held_ports(std::span<const std::uint16_t> ports) {
    std::vector<TakenPort> held;
    for (std::uint16_t port : ports)
        if (const auto holder = loopback_port_holder(port)) held.push_back({port, user_name(*holder)});
    return held;
}

Result<BridgeHandle, IoError> start_bridge(const asio::any_io_executor& executor, std::string token,
                                           OfferHandler on_offer, std::span<const std::uint16_t> ports,
                                           std::shared_ptr<const UnixClock> clock,
                                           std::shared_ptr<const Clock> deadlines) {
    IoError last{EADDRINUSE, "no port given"};
    std::optional<tcp::acceptor> listener;
    std::vector<TakenPort> taken;
    for (std::uint16_t port : ports) {
        // Made by hand rather than by Asio's acceptor, which would set address reuse.
        auto fd = open_loopback_listener(port, LISTEN_BACKLOG);
        if (!fd) {
            last = fd.error();
            if (last.code == EADDRINUSE) {
                const auto holder = loopback_port_holder(port);
                taken.push_back({port, holder ? user_name(*holder) : std::nullopt});
            }
            continue;
        }
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.assign(tcp::v4(), *fd, ec);
        if (ec) {
            close_descriptor(*fd);
            last = IoError::from(ec);
            continue;
        }
        listener.emplace(std::move(acceptor));
        break;
    }
    if (!listener) return last;

    boost::system::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec) return IoError::from(ec);

    BridgeContext context{std::make_shared<const std::string>(std::move(token)), std::move(on_offer), local.port(),
                          std::move(clock), std::move(deadlines)};
    spawn_detached(executor, "bridge listener", accept_loop(std::move(*listener), std::move(context)));
    for (const auto& t : taken)
        report("bridge", "port " + std::to_string(t.port) + " is taken by another program" +
                             (t.account ? " of the account " + *t.account : "") + "; listening on " +
                             std::to_string(local.port()) + " instead");
    return BridgeHandle{local.port(), std::move(taken)};
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, BridgeContext context) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    ConnectionShares shares;
    const std::uint32_t own_account = current_user_id();
    for (;;) {
        tcp::endpoint peer;
        tcp::socket socket(asio::make_strand(executor));
        auto [ec] = co_await listener.async_accept(socket, peer, use_tuple);
        if (ec) {
            pause.expires_after(ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        std::optional<ConnectionShares::Slot> slot =
            is_loopback_peer(peer.address()) ? shares.take(tcp_peer_user_id(socket.native_handle()) == own_account)
                                             : std::nullopt;
        if (!slot) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        set_close_on_exec(socket.native_handle());
        auto strand = socket.get_executor();
        // A connection's failure, an escaping exception included, ends that connection only.
        spawn_detached(strand, "bridge connection", serve_in_slot(std::move(socket), context, std::move(*slot)));
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, BridgeContext context) {
    assert_running_in(socket.get_executor());
    // write_all's first try must never wait, which only a non-blocking socket ensures.
    boost::system::error_code blocking;
    socket.non_blocking(true, blocking);
    if (blocking) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(MAX_HEAD_BYTES);
    const Clock& clock = context.deadlines ? *context.deadlines : system_clock();
    for (;;) {
        RequestParser parser;
        auto [ec, n] = co_await before(clock, clock.now() + HEAD_DEADLINE,
                                       http::async_read_header(stream, buffer, parser, use_tuple));
        if (ec) {
            const auto unread = buffer.cdata();
            if (auto status = automatic_status(
                    ec, parser.fault(), std::string_view(static_cast<const char*>(unread.data()), unread.size())))
                co_await write_all(stream, automatic_reply(*status, http_date(std::chrono::system_clock::now())),
                                   clock);
            break;
        }

        SocketBody body(stream, buffer, parser, clock);
        const Request& request = parser.request();
        Reply reply = co_await handle_request(request, body, context);

        // A body left unread would be taken for the next request head.
        const bool keep_alive = parser.keep_alive() && parser.is_done();
        ConnectionHeader connection = ConnectionHeader::none;
        if (!keep_alive) connection = ConnectionHeader::close;
        else if (parser.http_version() == 10) connection = ConnectionHeader::keep_alive;
        const bool written = co_await write_all(
            stream,
            serialize_reply(reply, request.method != "HEAD", connection, http_date(std::chrono::system_clock::now())),
            clock);
        if (!written || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace wendaro
