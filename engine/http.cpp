#include "engine/http.hpp"

#include "engine/runtime.hpp"
#include "platform/base/ascii.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/os/os_socket.hpp"
#include "platform/os/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/assert.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>

namespace wendaro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Large enough for the cookies and long redirect links real servers send.
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::chrono::milliseconds attempt_spacing{250};
constexpr int max_redirects = 10;
// The most the HTTP parser reads from the socket at once (Beast's own cap), bytes.
constexpr std::size_t parser_read = 64 * 1024;

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7e) || u == '\t';
    });
}

// A host name TLS can verify: dot-separated labels of letters, digits, '-' and '_', 1 to 63 bytes
// each, 253 bytes in all.
bool valid_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

// The addresses to try for a link's host, in the resolver's order.
asio::awaitable<Result<std::vector<tcp::endpoint>, EngineError>> addresses_of(const Url& link,
                                                                              const RequestTarget& target,
                                                                              BlockingPool& pool) {
    if (link.host_kind == HostKind::ipv4 || link.host_kind == HostKind::ipv6) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(link.host_unbracketed(), ec);
        if (ec) co_return EngineError::invalid_url("missing host");
        co_return std::vector<tcp::endpoint>{tcp::endpoint(address, target.port)};
    }
    // The answer is owned by the task on the pool, so an abandoned resolution finishes there harmlessly.
    // A named callable: a temporary lambda handed to a coroutine is destroyed twice by g++ 12.
    auto work = [host = link.host, port = target.port] { return resolve_host(host, port); };
    auto resolved = co_await pool.run(std::move(work));
    if (!resolved) co_return EngineError::network(resolved.error());
    if (resolved->empty()) co_return EngineError::network(IoError::own("no address for " + link.host));
    std::vector<tcp::endpoint> addresses;
    addresses.reserve(resolved->size());
    for (const SocketAddress& a : *resolved) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), a.bytes.data(), a.size);
        addresses.push_back(ep);
    }
    co_return addresses;
}

std::vector<tcp::endpoint> usable_for_route(std::vector<tcp::endpoint> list, const std::optional<BindTarget>& binding) {
    if (binding) {
        std::erase_if(list, [&](const tcp::endpoint& ep) {
            return ep.address().is_v4() ? !binding->ipv4.has_value() : !binding->ipv6.has_value();
        });
        return list;
    }
    bool any_v4 = std::any_of(list.begin(), list.end(), [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
    if (any_v4 && !has_global_ipv6()) std::erase_if(list, [](const tcp::endpoint& ep) { return ep.address().is_v6(); });
    return list;
}

// A failed handshake. A certificate that fails verification, and a server that speaks no TLS
// version we offer (or answers in something other than TLS, as a plain HTTP port does), fail
// the same way on every try: those are lasting. Anything else (a reset or an early close on the
// way) may heal.
EngineError tls_handshake_error(const boost::system::error_code& ec, SSL* ssl) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return EngineError::tls("tls handshake eof");
    if (ec.category() == asio::error::get_ssl_category()) {
        const long verify = SSL_get_verify_result(ssl);
        const auto code = static_cast<unsigned long>(ec.value());
        const char* reason = ERR_reason_error_string(code);
        const std::string why = reason != nullptr ? std::string(" (") + reason + ")" : std::string();
        switch (ERR_GET_REASON(code)) {
            case SSL_R_CERTIFICATE_VERIFY_FAILED:
                if (verify == X509_V_OK) break;
                return EngineError::tls_lasting(std::string("invalid peer certificate: ") +
                                                X509_verify_cert_error_string(verify));
            case SSL_R_UNSUPPORTED_PROTOCOL:
            case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
                return EngineError::tls_lasting("the server does not speak TLS 1.2 or 1.3" + why);
            case SSL_R_WRONG_VERSION_NUMBER: return EngineError::tls_lasting("the server did not answer in TLS" + why);
            default: break;
        }
    }
    return EngineError::tls(ec.message());
}

}  // namespace

const std::string* HttpResponse::find(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

// The data deadline of one connection, and the bound on how long bytes below the low-water
// mark may wait. A wait for body bytes ends with a time-out once the connection has gone
// `timeout` without a wake-up at its mark (waits cut short by the bound below do not count as
// such until they have brought a useful amount); and a wait that has lasted `gather` while
// some bytes are there is cut short, so that bytes a pacing server sent just below the mark
// are taken soon. Waits do not
// arm a timer each: the one timer runs while waits come and go, and when it fires it either
// finds a later wait (and sleeps until that one is due) or acts on the current one. Owned by
// the connection; the timer's handler holds it weakly, so a connection may go with its timer
// running.
struct DataWatch : std::enable_shared_from_this<DataWatch> {
    using steady = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds gather{250};
    static constexpr std::size_t useful = 4096;

    explicit DataWatch(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    tcp::socket* socket = nullptr;
    steady::time_point last{};        // the deadline runs from here: the first wait since a wake-up at the mark
    steady::time_point wait_start{};  // when the current (or last) wait began
    steady::duration timeout{};
    bool waiting = false;   // a wait for body bytes is outstanding
    bool running = false;   // the timer is armed
    bool expired = false;   // the deadline passed during a wait, which was cancelled
    bool gathered = false;  // the current wait was cut short to take bytes below the mark
    bool carry = false;     // the last wait was cut short: the next one keeps its deadline

    std::size_t gathered_bytes = 0;  // taken by cut-short waits since `last`

    void begin_wait() {
        wait_start = steady::now();
        if (!carry) {
            last = wait_start;
            gathered_bytes = 0;
        }
        carry = false;
        waiting = true;
    }
    // Bytes taken after a cut-short wait: once they add up to a useful amount (the smallest
    // mark), they count as a wake-up at the mark.
    void took(std::size_t bytes) {
        if (!carry) return;
        gathered_bytes += bytes;
        if (gathered_bytes >= useful) carry = false;
    }
    // Ends the wait; true when it was cut short by the watch to take bytes below the mark.
    bool end_wait() {
        waiting = false;
        carry = std::exchange(gathered, false);
        return carry;
    }

    static void arm(const std::shared_ptr<DataWatch>& self, steady::time_point at) {
        self->running = true;
        self->timer.expires_at(at);
        self->timer.async_wait([weak = std::weak_ptr<DataWatch>(self)](const boost::system::error_code& ec) {
            auto w = weak.lock();
            if (!w) return;
            w->running = false;
            if (ec || !w->waiting) return;
            const auto now = steady::now();
            boost::system::error_code ignored;
            if (now - w->last >= w->timeout) {
                w->expired = true;
                w->socket->cancel(ignored);
                return;
            }
            if (now - w->wait_start >= gather && queued_input_bytes(w->socket->native_handle()) > 0) {
                w->gathered = true;
                w->socket->cancel(ignored);
                return;
            }
            arm(w, std::min(w->last + w->timeout, std::max(now, w->wait_start) + gather));
        });
    }
    void start() {
        if (!running) arm(shared_from_this(), std::min(last + timeout, wait_start + gather));
    }
};

struct HttpConnection::Io {
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    // The parser of the response whose body is being read; a new one for every response.
    std::optional<http::response_parser<http::buffer_body>> parser;
    // Bytes still to come of a body whose length the head gave: such a body is read past the
    // parser, straight from the stream into the caller's buffer in large reads. None: a
    // chunked body, whose framing the parser reads (see `sink`), or one the server's close
    // ends, read straight as well.
    std::optional<std::uint64_t> direct_left;
    // Reads and splices in a row that found bytes waiting and so did not suspend; see
    // splice_body.
    unsigned splices_without_wait = 0;
    // A chunked body: the parser checks every byte of its framing and hands the chunks' data
    // to `sink`, the caller's buffer of the read under way. Data read straight into that buffer
    // (the parser is shown it where it lies) is only counted there; any other is copied in.
    struct Sink {
        char* out = nullptr;
        std::size_t room = 0;
        std::size_t got = 0;
    } sink;
    std::uint64_t chunk_left = 0;  // data bytes of the current chunk the parser still expects
    std::uint64_t last_chunk = 0;  // the size the last chunk header gave
    struct ChunkHeader {
        Io* io;
        void operator()(std::uint64_t size, beast::string_view, boost::system::error_code&) const {
            io->chunk_left = io->last_chunk = size;
        }
    } on_chunk_header{this};
    struct ChunkData {
        Io* io;
        std::size_t operator()(std::uint64_t remain, beast::string_view data, boost::system::error_code&) const {
            Sink& sink = io->sink;
            std::size_t taken = data.size();
            if (data.data() != sink.out + sink.got) {
                taken = std::min(taken, sink.room - sink.got);
                if (taken > 0) std::memcpy(sink.out + sink.got, data.data(), taken);
            }
            sink.got += taken;
            io->chunk_left = remain - taken;
            return taken;
        }
    } on_chunk_data{this};
    bool broken = false;
    // The socket's receive low-water mark: a wait for body bytes wakes only once this many
    // are there (or the stream ends, or the window is nearly closed).
    int low_water = 1;
    int asked_low_water = 1;  // what was last asked for, before the cap by the receive buffer
    // The data deadline of spliced bodies: one timer per connection, see DataWatch.
    std::shared_ptr<DataWatch> watch;
    // The watch ended a wait: what was there has been taken, the next read times out.
    bool timed_out = false;
    // Set by decode_body for the current response: read_body hands out decoded bytes, and the
    // coded ones wait in `coded` [coded_at, coded_end).
    std::unique_ptr<BodyDecoder> decoder;
    std::vector<char> coded;
    std::size_t coded_at = 0;
    std::size_t coded_end = 0;

    bool body_done() const { return direct_left ? *direct_left == 0 : parser->is_done(); }

    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    template <class F>
    auto with_stream(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }

    // Asks for a wake-up only once `bytes` have arrived. A raised mark stays within a quarter
    // of the receive buffer: a larger one would make the kernel clamp the window to it.
    void set_low_water(std::size_t bytes) {
        const int want = static_cast<int>(std::clamp<std::size_t>(bytes, 1, 1 << 30));
        if (want == asked_low_water) return;
        asked_low_water = want;
        const int fd = tcp().socket().native_handle();
        int mark = want;
        if (mark > low_water) {
            const auto rcvbuf = receive_buffer_size(fd);
            if (!rcvbuf) return;
            mark = std::max(1, std::min(mark, *rcvbuf / 4));
        }
        if (mark == low_water) return;
        if (set_receive_low_water(fd, mark)) low_water = mark;
    }

    void close() {
        broken = true;
        boost::system::error_code ignored;
        tcp().socket().close(ignored);
    }

    // A body read that failed or timed out: the connection cannot go on.
    BodyRead failed_read(const boost::system::error_code& ec) {
        close();
        if (ec == beast::error::timeout) return BodyRead{BodyRead::Kind::timed_out, 0, {}};
        return BodyRead{BodyRead::Kind::failed, 0, ec.message()};
    }
};

HttpConnection::HttpConnection(RequestTarget target, std::unique_ptr<Io> io)
    : target(std::move(target)), io_(std::move(io)) {}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::usable() const {
    const Io& io = *io_;
    if (io.broken || io.buffer.size() != 0) return false;
    if (io.parser && !(io.body_done() && io.parser->keep_alive())) return false;
    auto& socket = const_cast<Io&>(io).tcp().socket();
    if (!socket.is_open()) return false;
    // Resting connections have nothing to read: readable means closed, reset, or stray bytes.
    return socket_is_quiet(socket.native_handle());
}

namespace {

struct Race {
    struct Done {
        std::size_t index = 0;
        std::optional<Result<tcp::socket, IoError>> result;  // none: the attempt ended abnormally
    };
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<Done> done;
    asio::steady_timer wake;
    std::list<asio::cancellation_signal> signals;  // one per started attempt, in start order

    void cancel_all() {
        for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<void> race_attempt(std::shared_ptr<Race> race, std::size_t index, std::optional<BindTarget> binding,
                                   tcp::endpoint remote, std::chrono::milliseconds timeout) {
    auto result =
        co_await connect_on_interface(co_await asio::this_coro::executor, std::move(binding), remote, timeout);
    race->done.push_back({index, std::move(result)});
    race->wake.cancel();
}

}  // namespace

asio::awaitable<Result<tcp::socket, EngineError>> race_connect(std::optional<BindTarget> binding,
                                                               std::vector<tcp::endpoint> addresses,
                                                               std::chrono::milliseconds connect_timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    // Abandoning the race (or winning it) cancels every attempt still running, closing its socket.
    struct CancelOnExit {
        std::shared_ptr<Race> race;
        ~CancelOnExit() { race->cancel_all(); }
    } cancel_on_exit{race};

    std::size_t next = 0;
    std::size_t running = 0;
    std::optional<IoError> last_error;
    for (;;) {
        if (next < addresses.size()) {
            std::size_t index = next++;
            auto& signal = race->signals.emplace_back();
            asio::co_spawn(ex, race_attempt(race, index, binding, addresses[index], connect_timeout),
                           asio::bind_cancellation_slot(signal.slot(), [race, index](const std::exception_ptr& e) {
                               if (!e) return;
                               race->done.push_back({index, std::nullopt});
                               race->wake.cancel();
                           }));
            ++running;
        }
        if (running == 0) co_return EngineError::network(last_error ? *last_error : IoError::own("connect timed out"));
        if (race->done.empty()) {
            race->wake.expires_after(next < addresses.size() ? attempt_spacing
                                                             : connect_timeout + std::chrono::seconds(1));
            co_await race->wake.async_wait(use_tuple);
        }
        if (race->done.empty()) continue;
        Race::Done done = std::move(race->done.front());
        race->done.pop_front();
        --running;
        if (!done.result) {
            last_error = IoError::own("connection attempt ended abnormally");
        } else if (!*done.result) {
            last_error = done.result->error();
        } else {
            co_return std::move(**done.result);
        }
    }
}

asio::awaitable<Result<ConnectionSlot, EngineError>> open_connection(std::optional<BindTarget> binding, Url link,
                                                                     ClientConfig config) {
    WENDARO_CO_TRY(RequestTarget target, request_target(link));
    BOOST_ASSERT(config.runtime);
    WENDARO_CO_TRY(auto resolved, co_await addresses_of(link, target, config.runtime->resolver_pool()));
    auto addresses = usable_for_route(interleave_families(resolved), binding);
    if (addresses.empty())
        co_return EngineError::network(IoError{EADDRNOTAVAIL, "no address usable on this interface"});
    WENDARO_CO_TRY(tcp::socket socket, co_await race_connect(binding, std::move(addresses), config.connect_timeout));

    auto io = std::make_unique<HttpConnection::Io>();
    if (!target.https) {
        io->plain.emplace(std::move(socket));
        co_return std::make_unique<HttpConnection>(std::move(target), std::move(io));
    }

    std::string server_name = target.host;
    while (!server_name.empty() && server_name.front() == '[') server_name.erase(0, 1);
    while (!server_name.empty() && server_name.back() == ']') server_name.pop_back();
    boost::system::error_code not_ip;
    asio::ip::make_address(server_name, not_ip);
    bool is_ip = !not_ip;
    if (!is_ip && !valid_dns_name(server_name)) co_return EngineError::tls("invalid dns name");

    const auto& tls = config.runtime->tls();
    if (!tls) co_return tls.error();
    io->tls.emplace(beast::tcp_stream(std::move(socket)), **tls);
    SSL* ssl = io->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) == 1 &&
                             SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
    if (!named) co_return EngineError::tls("invalid dns name");

    io->tcp().expires_after(config.connect_timeout);
    auto [ec] = co_await io->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec == beast::error::timeout) co_return EngineError::timed_out("TLS handshake");
    io->tcp().expires_never();
    if (ec) co_return tls_handshake_error(ec, ssl);
    co_return std::make_unique<HttpConnection>(std::move(target), std::move(io));
}

asio::awaitable<Result<ConnectionSlot, EngineError>> connect_ahead(std::optional<BindTarget> binding, Url link,
                                                                   ClientConfig config) {
    co_return co_await open_connection(std::move(binding), std::move(link), std::move(config));
}

namespace {

enum class Exchange : std::uint8_t { head, timed_out, failed };

// Writes the request and reads the response head, both before `timeout` has passed.
asio::awaitable<std::pair<Exchange, std::string>> exchange(HttpConnection::Io& io, const HttpRequest& request,
                                                           std::chrono::milliseconds timeout) {
    const auto fresh_parser = [&] {
        io.parser.emplace();
        io.parser->body_limit(boost::none);
        io.parser->header_limit(header_limit);
    };
    fresh_parser();
    io.direct_left.reset();
    io.timed_out = false;
    io.decoder.reset();
    // The head, and bodies read through the parser, must wake the reader at their first byte.
    io.set_low_water(1);
    io.tcp().expires_after(timeout);
    auto [wec, wn] = co_await io.with_stream([&](auto& s) { return http::async_write(s, request, use_tuple); });
    boost::system::error_code ec = wec;
    // Interim answers (100 Continue, 103 Early Hints, ...) come before the real one and are
    // read past, all within the same deadline; 101 is a final answer.
    while (!ec) {
        auto [rec, rn] = co_await io.with_stream(
            [&](auto& s) { return http::async_read_header(s, io.buffer, *io.parser, use_tuple); });
        ec = rec;
        const unsigned status = ec ? 0 : io.parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        fresh_parser();
    }
    if (ec == beast::error::timeout) co_return std::pair{Exchange::timed_out, std::string()};
    io.tcp().expires_never();
    if (ec) co_return std::pair{Exchange::failed, ec.message()};
    if (!io.parser->is_done() && !io.parser->chunked() && io.parser->content_length()) {
        io.direct_left = *io.parser->content_length();
    } else {
        if (io.parser->chunked()) {
            io.parser->on_chunk_header(io.on_chunk_header);
            io.parser->on_chunk_body(io.on_chunk_data);
            io.chunk_left = io.last_chunk = 0;
        }
        // The parser reads as much as the buffer has room for past what it holds, at least 512
        // bytes: left at the head's size, a chunked or close-delimited body came a kilobyte a read.
        io.buffer.reserve(io.buffer.size() + parser_read);
    }
    co_return std::pair{Exchange::head, std::string()};
}

HttpResponse response_head(const http::response_parser<http::buffer_body>& parser) {
    HttpResponse out;
    const auto& msg = parser.get();
    out.status = msg.result_int();
    for (const auto& f : msg) {
        out.headers.push_back({ascii_lower(f.name_string()), std::string(f.value())});
    }
    return out;
}

// The link a hop's request is built from: a redirect's location rarely repeats the user name
// and password of the link asked for, which still go with it where credentials may go.
Url with_user_of(const Url& hop, const Url& asked, bool credentials) {
    if (!credentials || !hop.username.empty() || asked.username.empty()) return hop;
    Url out = hop;
    out.username = asked.username;
    out.password = asked.password;
    return out;
}

}  // namespace

bool may_send_credentials(const RequestTarget& origin, const RequestTarget& hop) {
    bool ports = origin.port == hop.port || (!origin.https && origin.port == 80 && hop.https && hop.port == 443);
    return ascii_iequals(origin.host, hop.host) && ports && (hop.https || !origin.https);
}

asio::awaitable<Result<SentResponse, EngineError>> send_request(const std::optional<BindTarget>& binding,
                                                                ConnectionSlot& slot, const Url& link,
                                                                const ClientConfig& config,
                                                                const std::optional<RangeSpec>& range) {
    WENDARO_CO_TRY(RequestTarget origin, request_target(config.origin ? *config.origin : link));
    bool origin_local = is_local_host(link) || (config.origin && is_local_host(*config.origin));
    Url current = link;
    // Workers ask for the final link of the probe, which has lost the user information of the
    // download's own link.
    const Url& user_of = !link.username.empty() || !config.origin ? link : *config.origin;

    for (int hop = 0;; ++hop) {
        WENDARO_CO_TRY(RequestTarget target, request_target(current));
        bool credentials = may_send_credentials(origin, target);
        HttpResponse response;
        for (int attempt = 1;; ++attempt) {
            bool fits = slot && attempt == 1 && slot->target == target && slot->usable();
            bool reused = fits && slot->requests != 0;
            if (!fits) {
                // A failed opening leaves the slot as it was.
                WENDARO_CO_TRY(ConnectionSlot fresh, co_await open_connection(binding, current, config));
                slot = std::move(fresh);
            }
            WENDARO_CO_TRY(HttpRequest request,
                           build_request(with_user_of(current, user_of, credentials), config, range, credentials));
            auto [outcome, error] = co_await exchange(slot->io(), request, config.header_timeout);
            if (outcome == Exchange::timed_out) {
                slot.reset();
                co_return EngineError::timed_out("response headers");
            }
            if (outcome == Exchange::failed) {
                slot.reset();
                if (reused && attempt == 1) continue;
                co_return EngineError::http(error);
            }
            ++slot->requests;
            response = response_head(*slot->io().parser);
            break;
        }

        const std::string* location = response.find("location");
        bool redirect =
            response.status >= 300 && response.status <= 399 && location != nullptr && visible_ascii(*location);
        if (!redirect) co_return SentResponse{std::move(response), std::move(current)};
        if (hop == max_redirects) {
            slot.reset();
            co_return EngineError::too_many_redirects();
        }
        auto next = parse_url(*location, &current);
        if (!next) co_return EngineError::invalid_url(next.error().text);
        if (is_local_host(*next) && !origin_local)
            co_return EngineError::unexpected_response("refused a redirect to a local address");
        slot.reset();
        current = std::move(*next);
    }
}

namespace {

// Chunks of at least this size are read straight into the caller's buffer: only their
// framing, and the few bytes of data read with it, pass through the connection's buffer.
constexpr std::uint64_t large_chunk = 16 * 1024;
// What one read takes into the connection's buffer after a large chunk's data: the framing and
// a little of the next chunk.
constexpr std::size_t framing_read = 256;

using ReadStep = std::pair<boost::system::error_code, std::size_t>;

// Reads body bytes into `first` and, once it is full, into `second`. A plain connection takes
// what its socket holds without waiting; when nothing is there and `wait` is set (and always
// over TLS, which reads only then) it waits at most `timeout` for the next bytes. would_block:
// nothing there, and no wait.
asio::awaitable<ReadStep> receive(HttpConnection::Io& io, std::span<char> first, std::span<char> second, bool wait,
                                  std::chrono::milliseconds timeout) {
    if (io.plain) {
        auto now = receive_now(io.tcp().socket().native_handle(), first, second);
        if (now) co_return *now > 0 ? ReadStep{{}, *now} : ReadStep{asio::error::eof, 0};
        if (now.error().code != EAGAIN && now.error().code != EWOULDBLOCK)
            co_return ReadStep{boost::system::error_code(now.error().code, boost::system::system_category()), 0};
    }
    if (!wait) co_return ReadStep{asio::error::would_block, 0};
    io.splices_without_wait = 0;
    const std::array<asio::mutable_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                      asio::buffer(second.data(), second.size())};
    io.tcp().expires_after(timeout);
    auto [ec, n] = co_await io.with_stream([&](auto& s) { return s.async_read_some(buffers, use_tuple); });
    if (!ec) io.tcp().expires_never();
    co_return ReadStep{ec, n};
}

// A read that found its bytes waiting did not suspend: a socket that always has some would
// never let the strand go to the others (nor an abort reach this task), so now and then it
// is given up.
asio::awaitable<void> yield_now_and_then(HttpConnection::Io& io) {
    if (++io.splices_without_wait < 16) co_return;
    io.splices_without_wait = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::span<char> prepare(beast::flat_buffer& buffer, std::size_t n) {
    const auto room = buffer.prepare(n);
    return {static_cast<char*>(room.data()), room.size()};
}

// Hands the bytes waiting in the connection's buffer to the parser, which checks the framing
// and copies the chunks' data into the sink, until the sink is full, the body has ended, or
// the parser needs more bytes.
boost::system::error_code parse_waiting(HttpConnection::Io& io) {
    while (!io.parser->is_done() && io.buffer.size() != 0) {
        boost::system::error_code ec;
        const std::size_t used = io.parser->put(io.buffer.data(), ec);
        io.buffer.consume(used);
        if (ec == http::error::need_more) break;
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

// One read of a chunked body. Large chunks (over plain TCP) go from the socket straight into
// `out`, where the parser is shown them; the rest passes through the connection's buffer. Empty
// `out`: waits only to see whether the body ends (data there reads as data of size 0).
asio::awaitable<BodyRead> read_chunked(HttpConnection::Io& io, std::span<char> out, std::chrono::milliseconds timeout) {
    io.sink = {out.data(), out.size(), 0};
    boost::system::error_code ec = parse_waiting(io);
    while (!ec && !io.parser->is_done()) {
        const std::size_t room = out.size() - io.sink.got;
        // Full; or, looking only for the end, chunk data is there.
        if (room == 0 && (!out.empty() || (io.chunk_left > 0 && io.buffer.size() != 0))) break;
        const bool straight = io.plain && io.last_chunk >= large_chunk;
        std::span<char> into_out, into_buffer;
        if (straight && room > 0 && io.chunk_left > 0 && io.buffer.size() == 0) {
            into_out = out.subspan(io.sink.got, static_cast<std::size_t>(std::min<std::uint64_t>(io.chunk_left, room)));
            if (into_out.size() == io.chunk_left) into_buffer = prepare(io.buffer, framing_read);
        } else {
            into_buffer = prepare(io.buffer, straight ? framing_read : parser_read);
        }
        const bool both = !into_out.empty();
        auto [rec, n] = co_await receive(io, both ? into_out : into_buffer, both ? into_buffer : std::span<char>(),
                                         io.sink.got == 0, timeout);
        if (rec == asio::error::would_block) break;
        if (rec == asio::error::eof) {
            io.parser->put_eof(ec);  // the body has not ended: a partial message
            if (!ec) ec = http::error::partial_message;
            break;
        }
        if (rec) {
            ec = rec;
            break;
        }
        const std::size_t straight_bytes = std::min(n, into_out.size());
        if (straight_bytes > 0) {
            // The chunk's data where it lies: the parser counts it and moves on.
            const std::size_t used = io.parser->put(asio::const_buffer(into_out.data(), straight_bytes), ec);
            if (!ec && used != straight_bytes) ec = http::error::bad_chunk;
            if (ec) break;
        }
        if (n > straight_bytes) {
            io.buffer.commit(n - straight_bytes);
            ec = parse_waiting(io);
        }
    }
    const std::size_t got = io.sink.got;
    io.sink = {};
    if (got == 0 && ec) co_return io.failed_read(ec);  // else the bytes first; the next read meets the error
    co_await yield_now_and_then(io);
    if (got == 0 && io.parser->is_done()) co_return BodyRead{BodyRead::Kind::end, 0, {}};
    co_return BodyRead{BodyRead::Kind::data, got, {}};
}

// One read of a body that the server's close ends: from the socket straight into `out`.
// Empty `out`: waits only to see whether the body ends.
asio::awaitable<BodyRead> read_to_close(HttpConnection::Io& io, std::span<char> out,
                                        std::chrono::milliseconds timeout) {
    std::size_t got = asio::buffer_copy(asio::buffer(out.data(), out.size()), io.buffer.data());
    io.buffer.consume(got);
    char look[1];
    boost::system::error_code ec;
    while (got < out.size() || (out.empty() && !io.parser->is_done())) {
        const std::span<char> into = out.empty() ? std::span<char>(look) : out.subspan(got);
        auto [rec, n] = co_await receive(io, into, {}, got == 0, timeout);
        if (rec == asio::error::would_block) break;
        if (rec == asio::error::eof) {
            io.parser->put_eof(ec);
            break;
        }
        if (rec) {
            ec = rec;
            break;
        }
        if (out.empty()) {
            io.buffer.commit(asio::buffer_copy(io.buffer.prepare(n), asio::buffer(look, n)));
            co_return BodyRead{BodyRead::Kind::data, 0, {}};
        }
        got += n;
    }
    if (got == 0 && ec) co_return io.failed_read(ec);
    co_await yield_now_and_then(io);
    if (got == 0) co_return BodyRead{BodyRead::Kind::end, 0, {}};
    co_return BodyRead{BodyRead::Kind::data, got, {}};
}

// One read of the body's bytes as they came (still coded when the response has a coding).
asio::awaitable<BodyRead> read_sent_body(HttpConnection::Io& io, std::span<char> out,
                                         std::chrono::milliseconds timeout) {
    if (!io.parser || io.broken) co_return BodyRead{BodyRead::Kind::failed, 0, "no response to read"};
    if (io.body_done()) co_return BodyRead{BodyRead::Kind::end, 0, {}};
    // A splice before may have raised the wake-up mark: this read takes any bytes.
    io.set_low_water(1);
    if (io.direct_left) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *io.direct_left));
        std::size_t got = 0;
        if (io.buffer.size() != 0) {
            got = asio::buffer_copy(asio::buffer(out.data(), want), io.buffer.data());
            io.buffer.consume(got);
        } else {
            io.tcp().expires_after(timeout);
            auto [ec, n] = co_await io.with_stream(
                [&](auto& s) { return s.async_read_some(asio::buffer(out.data(), want), use_tuple); });
            if (ec) co_return io.failed_read(ec);
            io.tcp().expires_never();
            got = n;
        }
        *io.direct_left -= got;
        co_return BodyRead{BodyRead::Kind::data, got, {}};
    }
    if (io.parser->chunked()) co_return co_await read_chunked(io, out, timeout);
    co_return co_await read_to_close(io, out, timeout);
}

}  // namespace

asio::awaitable<BodyRead> read_body(HttpConnection& connection, std::span<char> out,
                                    std::chrono::milliseconds timeout) {
    HttpConnection::Io& io = connection.io();
    if (!io.decoder) co_return co_await read_sent_body(io, out, timeout);
    if (out.empty()) co_return BodyRead{BodyRead::Kind::data, 0, {}};
    for (;;) {
        auto step =
            io.decoder->decode(std::span<const char>(io.coded.data() + io.coded_at, io.coded_end - io.coded_at), out);
        if (!step) {
            io.close();
            co_return BodyRead{BodyRead::Kind::failed, 0, std::move(step).error().text};
        }
        io.coded_at += step->consumed;
        if (step->produced > 0) co_return BodyRead{BodyRead::Kind::data, step->produced, {}};
        if (io.coded_at != io.coded_end) {
            io.close();
            co_return BodyRead{BodyRead::Kind::failed, 0, "damaged compressed body"};
        }
        io.coded_at = io.coded_end = 0;
        BodyRead r = co_await read_sent_body(io, io.coded, timeout);
        if (r.kind == BodyRead::Kind::end && !io.decoder->finish_at_end()) {
            io.close();
            co_return BodyRead{BodyRead::Kind::failed, 0, "compressed body cut short"};
        }
        if (r.kind != BodyRead::Kind::data) co_return r;
        io.coded_end = r.size;
    }
}

void decode_body(HttpConnection& connection, ContentCoding coding) {
    HttpConnection::Io& io = connection.io();
    io.decoder = BodyDecoder::make(coding);
    io.coded.resize(64 * 1024);
    io.coded_at = io.coded_end = 0;
}

bool body_is_chunked(HttpConnection& connection) {
    HttpConnection::Io& io = connection.io();
    return io.parser && io.parser->chunked();
}

bool can_splice(HttpConnection& connection) {
    HttpConnection::Io& io = connection.io();
    return io.plain && io.parser && !io.broken && io.direct_left && io.buffer.size() == 0 && !io.decoder;
}

std::size_t bytes_waiting(HttpConnection& connection) {
    auto& socket = connection.io().tcp().socket();
    return socket.is_open() ? queued_input_bytes(socket.native_handle()) : 0;
}

asio::awaitable<BodyRead> splice_body(HttpConnection& connection, PipeBuffer& pipe, std::size_t max,
                                      std::size_t low_water, std::chrono::milliseconds timeout) {
    HttpConnection::Io& io = connection.io();
    if (!can_splice(connection)) co_return BodyRead{BodyRead::Kind::failed, 0, "no response to read"};
    if (*io.direct_left == 0) co_return BodyRead{BodyRead::Kind::end, 0, {}};
    if (io.timed_out) co_return io.failed_read(beast::error::timeout);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::min(max, pipe.room()), *io.direct_left));
    if (want == 0) co_return BodyRead{BodyRead::Kind::full, 0, {}};
    tcp::socket& socket = io.tcp().socket();
    const int fd = socket.native_handle();
    if (!io.watch) {
        io.watch = std::make_shared<DataWatch>(co_await asio::this_coro::executor);
        io.watch->socket = &socket;
    }
    DataWatch& watch = *io.watch;
    watch.timeout = timeout;
    bool retried = false;
    for (;;) {
        // Take everything there is, up to what was asked for. Fewer than asked: the socket is
        // most likely empty now (or the pipe full); the next read finds out, instead of a second
        // call now.
        auto moved = splice_from_socket(fd, pipe.write_fd(), want);
        if (moved && *moved > 0) {
            const std::size_t got = *moved;
            pipe.commit(got);
            *io.direct_left -= got;
            if (*io.direct_left == 0) io.set_low_water(1);
            watch.took(got);
            if (watch.expired) io.timed_out = true;  // the bytes that were there go on; the next read times out
            // A socket that always has bytes waiting would never make this task suspend: now and
            // then give the strand to the others (and let an abort reach this task).
            if (++io.splices_without_wait >= 16) {
                io.splices_without_wait = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            co_return BodyRead{BodyRead::Kind::data, got, {}};
        }
        if (moved) co_return io.failed_read(asio::error::eof);
        if (const int error = moved.error().code; error != EAGAIN)
            co_return io.failed_read(boost::system::error_code(error, boost::system::system_category()));
        if (watch.expired) co_return io.failed_read(beast::error::timeout);
        // Either the socket had nothing yet or the pipe is full of partial pages. Bytes that
        // arrived just after the splice found the socket empty are taken at once: an empty
        // pipe is never reported full.
        if (queued_input_bytes(fd) > 0) {
            if (pipe.empty() && !retried) {
                retried = true;
                continue;
            }
            co_return BodyRead{BodyRead::Kind::full, 0, {}};
        }
        io.splices_without_wait = 0;
        io.set_low_water(std::min(low_water, want));
        watch.begin_wait();
        watch.start();
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        const bool gathered = watch.end_wait();
        // A wait the watch cut short goes on to take what is there; any other error ends it.
        if (ec && !watch.expired && !gathered) co_return io.failed_read(ec);
    }
}

}  // namespace wendaro
