/*
 * Runs an HTTP or HTTPS server for tests on a thread of its own with a Boost.Asio io_context. Each
 * accepted connection is a coroutine that reads request heads, records each request, asks the
 * handler registered for its path for a Reply, and writes it. A Reply can carry faults such as
 * pacing, early close, stalls, overstated chunks, delays, silence or a dropped connection;
 * serve_file turns a FileSpec into whole or range replies. Recorded data lives in State under
 * `mutex`, and TestServer reads it from the test thread. The set of live sockets is touched only
 * on the server thread, so the calls that reset or reopen connections post work there and wait.
 * SilentPort and refused_port provide a port with a full queue and a port with no listener.
 */
#include "tests/support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <future>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace wendaro::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes awaited operations return a tuple of error code and results instead of throwing, so each
// error is checked where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Case folding covers ASCII only: bytes outside A-Z compare as they are.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Xor-shift and multiply steps that spread each input bit over the whole word. The result depends
// only on the input, so the same seed always gives the same bytes.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Accepts only a whole run of decimal digits. Empty text, a sign, trailing characters or overflow
// give nothing.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Each group of 8 offsets shares one mixed word, and the byte is number (offset mod 8) of that
// word, lowest first. Example: offset 13 uses word 1, byte 5. fill_seeded must produce the same
// bytes.
std::uint8_t seeded_byte(std::uint64_t seed, std::uint64_t offset) {
    std::uint64_t word = mix(seed * 0x9e3779b97f4a7c15ULL + (offset >> 3));
    return static_cast<std::uint8_t>(word >> ((offset & 7) * 8));
}

// Gives the same bytes as seeded_byte with one mix per word. When starting mid-word, at offset 6
// for example, the first word gives bytes 6 and 7 and each later word gives up to 8.
void fill_seeded(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        std::uint64_t pos = offset + i;
        std::uint64_t word = mix(seed * 0x9e3779b97f4a7c15ULL + (pos >> 3));
        for (unsigned b = static_cast<unsigned>(pos & 7); b < 8 && i < out.size(); ++b, ++i)
            out[i] = static_cast<char>(word >> (b * 8));
    }
}

// A null data pointer marks seeded content: read derives its bytes on demand, so a large body
// needs no memory.
Content Content::seeded(std::uint64_t size, std::uint64_t seed) { return Content{size, seed, nullptr}; }

// The text is held by a shared pointer, so copies of the Content share one string instead of
// duplicating it.
Content Content::text(std::string data) {
    auto shared = std::make_shared<const std::string>(std::move(data));
    return Content{shared->size(), 0, shared};
}

// There is no bounds check: the caller must keep offset + out.size() within size. send_reply
// clamps to make sure of that.
void Content::read(std::uint64_t offset, std::span<char> out) const {
    if (data) {
        std::copy_n(data->data() + offset, out.size(), out.data());
    } else {
        fill_seeded(seed, offset, out);
    }
}

std::string Content::slice(std::uint64_t offset, std::uint64_t len) const {
    std::string out(len, '\0');
    read(offset, out);
    return out;
}

// Returns a pointer into this Request's headers, valid while the Request lives. The first
// case-insensitive match wins.
const std::string* Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Reply Reply::text(unsigned status, std::string body, std::vector<Header> headers) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = Content::text(std::move(body));
    return r;
}

Reply Reply::redirect(std::string location, unsigned status) {
    return text(status, "", {{"location", std::move(location)}});
}

// Answers one request for a file with the whole content (200), one byte range (206), an
// unsatisfiable range (416), or a fault chosen by spec.ranges. Only single ranges of the forms
// "bytes=a-b", "bytes=a-" and "bytes=-n" are honoured. A list, another unit or unparseable numbers
// get the whole file.
Reply serve_file(const FileSpec& spec, const Request& request) {
    // on_path counts the requests to this path, this one included. So change_at 3 serves the
    // changed content from the third request on, and 0 never changes it.
    bool changed = spec.change_at != 0 && request.on_path >= spec.change_at;
    const Content& content = changed && spec.changed_content ? *spec.changed_content : spec.content;
    const auto& etag = changed && spec.changed_etag ? spec.changed_etag : spec.etag;
    const auto& last_modified = changed && spec.changed_last_modified ? spec.changed_last_modified : spec.last_modified;

    Reply r;
    r.rate = spec.rate;
    r.close_after = spec.close_after;
    r.stall_after = spec.stall_after;
    r.head_delay = spec.head_delay;
    r.close = !spec.keep_alive;
    r.body = content;
    std::vector<Header> tail;
    if (etag) tail.push_back({"etag", *etag});
    if (last_modified) tail.push_back({"last-modified", *last_modified});
    if (spec.content_disposition) tail.push_back({"content-disposition", *spec.content_disposition});
    tail.insert(tail.end(), spec.headers.begin(), spec.headers.end());
    // The status-specific headers come first, then etag, last-modified, content-disposition and
    // the spec's extra headers, in that order.
    auto finish = [&](std::vector<Header> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        r.headers = std::move(head);
        return r;
    };
    auto whole = [&] {
        r.status = 200;
        return finish({{"content-type", "application/octet-stream"}});
    };

    const std::string* range = request.header("range");
    if (range == nullptr || spec.ranges == RangeMode::ignore) return whole();
    if (spec.ranges == RangeMode::html_error) {
        r.status = 200;
        r.body = Content::text("<html><body><h1>Something went wrong</h1></body></html>\n");
        // html_error replaces the whole header list, so none of the validators or extra headers
        // are sent.
        r.headers = {{"content-type", "text/html"}};
        return r;
    }
    // If-Range must exactly match either the strong etag or the last-modified text. A weak etag
    // never matches, and a mismatch sends the whole file.
    if (const std::string* if_range = request.header("if-range")) {
        bool match =
            (etag && *if_range == *etag && !etag->starts_with("W/")) || (last_modified && *if_range == *last_modified);
        if (!match) return whole();
    }
    std::string_view spec_text = *range;
    if (!spec_text.starts_with("bytes=")) return whole();
    spec_text.remove_prefix(6);
    auto dash = spec_text.find('-');
    if (dash == std::string_view::npos || spec_text.find(',') != std::string_view::npos) return whole();
    auto first = to_u64(spec_text.substr(0, dash));
    auto last = to_u64(spec_text.substr(dash + 1));
    std::uint64_t size = content.size;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    // A suffix range "bytes=-n" means the last n bytes, or all of them when n exceeds the size.
    // "-0", "-" and an empty file are unsatisfiable. Example: size 100 and "-30" give 70-99.
    if (!first) {
        if (!last || *last == 0 || size == 0) {
            r.status = 416;
            r.body = Content::text("");
            return finish({{"content-range", "bytes */" + std::to_string(size)}});
        }
        start = size - std::min(*last, size);
        end = size - 1;
    } else {
        // A start at or past the end, or an end before the start, is unsatisfiable. An end past
        // the size is cut to the last byte. Example: size 100 and "50-500" give 50-99.
        if (*first >= size || (last && *last < *first)) {
            r.status = 416;
            r.body = Content::text("");
            return finish({{"content-range", "bytes */" + std::to_string(size)}});
        }
        start = *first;
        end = last ? std::min(*last, size - 1) : size - 1;
    }
    // wrong_start serves from one byte later than asked, and the content-range below reports that
    // moved start. Example: "bytes=10-20" gives "bytes 11-20/size".
    if (spec.ranges == RangeMode::wrong_start && start < end) ++start;
    r.status = 206;
    r.body_offset = start;
    r.body_length = end - start + 1;
    std::vector<Header> head{{"content-type", "application/octet-stream"}};
    // unknown_total writes "*" as the total length. no_content_range leaves the header out of the
    // 206 altogether.
    std::string total = spec.ranges == RangeMode::unknown_total ? "*" : std::to_string(size);
    if (spec.ranges != RangeMode::no_content_range)
        head.push_back({"content-range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + total});
    return finish(std::move(head));
}

// The state that the server thread and the test thread share, held by TestServer through a
// shared_ptr.
struct TestServer::State {
    ServerOptions options;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Keeps the server's thread running while it is down, with no listener and no connection.
    asio::executor_work_guard<asio::io_context::executor_type> running = asio::make_work_guard(*io);
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<bool> rates_lifted{false};  // rate caps end, for bodies being sent too

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::map<std::string, Handler, std::less<>> handlers;
    std::map<std::string, std::size_t, std::less<>> path_counts;
    std::vector<Request> requests;
    std::vector<TlsHello> hellos;
    // `accepted` counts every connection ever accepted and gives each its id. `open` is the number
    // live now, and `most_open` is its peak.
    std::size_t accepted = 0;
    std::size_t open = 0;
    std::size_t most_open = 0;

    // Only on the server's thread.
    std::set<tcp::socket*> sockets;

    // The acceptor uses the io_context, so it is reset first. Destroying the context afterwards
    // also destroys coroutines still waiting on it.
    ~State() {
        running.reset();
        acceptor.reset();
        io.reset();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> connection(tcp::socket socket, std::size_t id, bool busy);
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::size_t id, bool busy);
    // `record`: the index of the request in `requests` whose body this is, or no_record.
    template <class Stream>
    asio::awaitable<bool> send_reply(Stream& stream, const Reply& reply, std::size_t record);
    template <class Stream>
    asio::awaitable<void> close(Stream& stream, tcp::socket& raw);
    asio::awaitable<void> wait_forever();
    void reset_all();
    // Runs `fn` on the server's thread and waits for it.
    void on_server_thread(std::function<void()> fn);
    Reply answer(Request& request, bool busy, std::size_t& record);
    void count_body(std::size_t record, std::uint64_t start, std::uint64_t sent);
};

// Marks a reply with no recorded request, such as the 400 for a bad head, so count_body records
// nothing for it.
constexpr std::size_t no_record = static_cast<std::size_t>(-1);

namespace {

std::string reason_for(unsigned status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(text);
}

// Where the callbacks find the hello of a connection (Asio keeps its own pointer in the app data).
int hello_index() {
    // Allocated once per process; the same slot number serves every SSL object.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Records the SNI name, or an empty string when the client sent none. It writes only while
// connection has attached a hello, and it always accepts.
int on_server_name(SSL* ssl, int*, void*) {
    if (auto* hello = static_cast<TlsHello*>(SSL_get_ex_data(ssl, hello_index()))) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        hello->server_name = name != nullptr ? name : "";
    }
    return SSL_TLSEXT_ERR_OK;
}

// Walks the client's ALPN list of length-prefixed names, records each name offered, and selects
// http/1.1 when it is among them. A length that runs past the list ends the walk. Example: 2 "h2"
// 8 "http/1.1" records both names and selects the second. NOACK lets the handshake go on with no
// protocol chosen.
int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void*) {
    auto* hello = static_cast<TlsHello*>(SSL_get_ex_data(ssl, hello_index()));
    int result = SSL_TLSEXT_ERR_NOACK;
    for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        if (i + 1 + n > inlen) break;
        std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
        if (hello != nullptr) hello->alpn.push_back(proto);
        if (proto == "http/1.1") {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
            result = SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
    }
    return result;
}

}  // namespace

// A timer set to the largest time point holds a connection open without answering.
asio::awaitable<void> TestServer::State::wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

// Other accept errors are skipped and accepting goes on. An aborted accept or a closed acceptor,
// as after go_down or stop, ends the loop.
asio::awaitable<void> TestServer::State::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
        }
        std::size_t id = 0;
        bool busy = false;
        {
            std::lock_guard lock(mutex);
            id = ++accepted;
            // busy is fixed when the connection is accepted: a connection that arrives while
            // max_connections are already open gets a 503 for its requests. Example: with max 2
            // and 2 open, the third is busy.
            busy = options.max_connections != 0 && open >= options.max_connections;
            ++open;
            most_open = std::max(most_open, open);
        }
        // Detached: the connection coroutine decrements `open` itself when it ends.
        asio::co_spawn(*io, connection(std::move(socket), id, busy), asio::detached);
    }
}

asio::awaitable<void> TestServer::State::connection(tcp::socket socket, std::size_t id, bool busy) {
    // The socket lives in this coroutine frame, so the address stored in `sockets` stays valid
    // until it is erased below.
    sockets.insert(&socket);
    socket.set_option(tcp::no_delay(true));
    if (!tls) {
        co_await serve(socket, socket, id, busy);
    } else if (options.tls_fault != TlsFault::none) {
        std::array<char, 64> first{};
        co_await socket.async_read_some(asio::buffer(first), use_tuple);
        if (options.tls_fault == TlsFault::silent_handshake) co_await wait_forever();
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        TlsHello hello;
        // The hello lives in this frame. Clearing the pointer after the handshake stops callbacks
        // from writing to it later. It is recorded even when the handshake failed.
        SSL_set_ex_data(stream.native_handle(), hello_index(), &hello);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        SSL_set_ex_data(stream.native_handle(), hello_index(), nullptr);
        {
            std::lock_guard lock(mutex);
            hellos.push_back(hello);
        }
        if (!ec) co_await serve(stream, socket, id, busy);
    }
    // Reached however serve ends, so `open` drops back and the socket leaves `sockets`.
    boost::system::error_code ignored;
    socket.close(ignored);
    sockets.erase(&socket);
    std::lock_guard lock(mutex);
    --open;
}

// Records the request before answering, so a test sees it even for busy connections or unknown
// paths. The handler is copied out and run without the lock, so a handler may call back into the
// server. A path with no handler gets 404. `record` receives the request's index for count_body.
Reply TestServer::State::answer(Request& request, bool busy, std::size_t& record) {
    Handler handler;
    {
        std::lock_guard lock(mutex);
        // Counted per path, without the query string.
        request.on_path = ++path_counts[request.path];
        record = requests.size();
        requests.push_back(request);
        if (busy) {
            Reply r = Reply::text(503, "busy\n");
            if (options.busy_retry_after) r.headers.push_back({"retry-after", *options.busy_retry_after});
            r.close = true;
            return r;
        }
        auto it = handlers.find(request.path);
        if (it != handlers.end()) handler = it->second;
    }
    if (!handler) return Reply::text(404, "not found\n");
    return handler(request);
}

namespace {

// Ends a read at the end of a head, or at once when the first byte cannot begin a request line
// (a TLS hello sent to a plain port): the parser then refuses it and the client gets a 400 at
// once, as from the usual servers, instead of a wait for a head that never comes.
using HeadIterator = asio::buffers_iterator<asio::const_buffer>;
std::pair<HeadIterator, bool> head_or_garbage(HeadIterator begin, HeadIterator end) {
    if (begin != end && !std::isalpha(static_cast<unsigned char>(*begin))) return {end, true};
    static constexpr std::string_view end_of_head = "\r\n\r\n";
    auto found = std::search(begin, end, end_of_head.begin(), end_of_head.end());
    // When the end of the head is not found, the next search resumes 3 bytes before the end of the
    // data. That way a CRLF CRLF split across two reads is still found.
    if (found == end) return {begin + std::max<std::ptrdiff_t>(0, (end - begin) - 3), false};
    return {found + 4, true};
}

}  // namespace

// Serves one connection's requests in turn: read a head, parse it, read and discard any body,
// record and answer, then keep the connection only when the reply allows it. `buffer` carries
// bytes read past one head over to the next request.
template <class Stream>
asio::awaitable<void> TestServer::State::serve(Stream& stream, tcp::socket& raw, std::size_t id, bool busy) {
    std::string buffer;
    std::size_t on_connection = 0;
    for (;;) {
        auto [ec, n] =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), head_or_garbage, use_tuple);
        if (ec) co_return;
        Request request;
        request.connection = id;
        request.on_connection = ++on_connection;
        request.head = buffer.substr(0, n);
        buffer.erase(0, n);
        http::request_parser<http::empty_body> parser;
        boost::system::error_code pec;
        parser.put(asio::buffer(request.head), pec);
        // need_more is expected, because the parser has the whole head and is only waiting for a
        // body, which is read below.
        if (pec && pec != http::error::need_more) {
            Reply bad = Reply::text(400, "bad request\n");
            bad.close = true;
            co_await send_reply(stream, bad, no_record);
            co_await close(stream, raw);
            co_return;
        }
        const auto& msg = parser.get();
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : msg)
            request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        // The request body is read up to its content-length, taking bytes already in `buffer` into
        // account, and then dropped.
        if (auto length = parser.content_length(); length && *length > 0) {
            while (buffer.size() < *length) {
                auto [rec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                            asio::transfer_exactly(*length - buffer.size()), use_tuple);
                if (rec) co_return;
            }
            buffer.erase(0, *length);
        }

        std::size_t record = no_record;
        Reply reply = answer(request, busy, record);
        // drop closes the connection with no reply at all; silent keeps it open and never replies.
        if (reply.drop) {
            co_await close(stream, raw);
            co_return;
        }
        if (reply.silent) {
            co_await wait_forever();
            co_return;
        }
        if (reply.head_delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, reply.head_delay);
            co_await timer.async_wait(use_tuple);
        }
        if (!co_await send_reply(stream, reply, record)) co_return;
        // The connection closes after this reply when asked to, when the reply has no
        // content-length (so its body ends at the close), or when close_after cut the body short.
        bool ends_here = reply.close || reply.stale_close || !reply.content_length || reply.close_after;
        if (ends_here) {
            co_await close(stream, raw);
            co_return;
        }
        // stall_after cut the body short, and the connection is now held open with no more bytes.
        if (reply.stall_after) {
            co_await wait_forever();
            co_return;
        }
    }
}

// Sends the head and body; false when the connection failed.
void TestServer::State::count_body(std::size_t record, std::uint64_t start, std::uint64_t sent) {
    // Stores where the body began and how many bytes have gone out, so a test can see where a
    // transfer stopped.
    if (record == no_record) return;
    std::lock_guard lock(mutex);
    requests[record].body_start = start;
    requests[record].body_sent = sent;
}

// Writes any interim 1xx heads, the status line and headers, then the body in pieces. A
// content-length header is added only when the reply asks for one, does not already carry one and
// is not chunked, so a handler can state a wrong length. Example: a 100-byte body with offset 20
// and no body_length sends 80 bytes.
template <class Stream>
asio::awaitable<bool> TestServer::State::send_reply(Stream& stream, const Reply& reply, std::size_t record) {
    // Offset and length are clamped to the body, so an offset past the end sends no body.
    std::uint64_t offset = std::min(reply.body_offset, reply.body.size);
    std::uint64_t length = std::min(reply.body_length.value_or(reply.body.size - offset), reply.body.size - offset);
    std::string head;
    for (unsigned s : reply.interim) head += "HTTP/1.1 " + std::to_string(s) + " " + reason_for(s) + "\r\n\r\n";
    head += "HTTP/1.1 " + std::to_string(reply.status) + " " +
            (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const auto& h : reply.headers) {
        head += h.name + ": " + h.value + "\r\n";
        if (iequals(h.name, "content-length")) has_length = true;
    }
    if (reply.chunked != 0) {
        head += "transfer-encoding: chunked\r\n";
    } else if (reply.content_length && !has_length) {
        head += "content-length: " + std::to_string(length) + "\r\n";
    }
    if (reply.close) head += "connection: close\r\n";
    head += "\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    if (ec) co_return false;
    count_body(record, offset, 0);

    // close_after and stall_after cut the body at that many bytes; serve then closes or stalls the
    // connection.
    std::uint64_t limit = length;
    if (reply.close_after) limit = std::min(limit, *reply.close_after);
    if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
    auto paced = [&] { return reply.rate != 0 && !rates_lifted; };
    std::string piece;
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t sent = 0; sent < limit;) {
        std::uint64_t piece_size = 65536;
        // Pacing writes rate/50 bytes per piece, about fifty writes a second; for example, rate
        // 10000 gives 200-byte pieces. Chunked replies use their own chunk size instead.
        if (paced()) piece_size = std::clamp<std::uint64_t>(reply.rate / 50, 1, 65536);
        if (reply.chunked != 0) piece_size = reply.chunked;
        std::uint64_t k = std::min(piece_size, limit - sent);
        piece.resize(k);
        reply.body.read(offset + sent, piece);
        if (reply.chunked != 0) {
            char size_line[32];
            // chunk_overstated is added to the announced size, so the size line can promise more
            // bytes than follow.
            std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                          static_cast<unsigned long long>(k + reply.chunk_overstated));
            piece = size_line + piece + "\r\n";
        }
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
        if (wec) {
            // wn counts the bytes async_write managed before failing, chunk framing included.
            count_body(record, offset, sent + wn);
            co_return false;
        }
        sent += k;
        count_body(record, offset, sent);
        if (paced()) {
            // Waits until the moment when `sent` bytes are due at `rate` since the start, so the
            // average rate holds even when writes are slow; if the sender is already late, the
            // wait ends at once. Example: rate 1000 and 500 bytes sent are due 0.5 s after the
            // start.
            auto due = started + std::chrono::microseconds(sent * 1000000 / reply.rate);
            timer.expires_at(due);
            co_await timer.async_wait(use_tuple);
        }
    }
    // The last chunk goes out only when the whole body was sent, so a cut-short body leaves the
    // chunked stream unfinished.
    if (reply.chunked != 0 && limit == length) {
        auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        if (lec) co_return false;
    }
    co_return true;
}

template <class Stream>
asio::awaitable<void> TestServer::State::close(Stream& stream, tcp::socket& raw) {
    // Only TLS streams send close_notify; a plain socket goes straight to shutdown.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        // Send close_notify, but do not wait long for the peer's.
        asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // When close_notify takes longer than 200 ms, closing the raw socket makes async_shutdown
        // finish with an error, and closing goes on.
        guard.async_wait([&raw](boost::system::error_code ec) {
            boost::system::error_code ignored;
            if (!ec) raw.close(ignored);
        });
        co_await stream.async_shutdown(use_tuple);
        guard.cancel();
    }
    boost::system::error_code ignored;
    // Shutting down the send side first sends a FIN before the socket is closed.
    raw.shutdown(tcp::socket::shutdown_send, ignored);
    raw.close(ignored);
}

// Binding port 0 lets the kernel pick a free port, which is read into `port` before the thread
// starts. The thread then runs the io_context until stop.
TestServer::TestServer(ServerOptions options) : state_(std::make_shared<State>()) {
    State& st = *state_;
    st.options = std::move(options);
    if (st.options.tls) {
        st.tls.emplace(asio::ssl::context::tls_server);
        // The certificate and key come from PEM in memory; the chain form also accepts
        // intermediate certificates that follow the leaf.
        st.tls->use_certificate_chain(asio::buffer(st.options.tls->cert_pem));
        st.tls->use_private_key(asio::buffer(st.options.tls->key_pem), asio::ssl::context::pem);
        SSL_CTX_set_tlsext_servername_callback(st.tls->native_handle(), on_server_name);
        SSL_CTX_set_alpn_select_cb(st.tls->native_handle(), on_alpn, nullptr);
        if (st.options.old_tls_only) {
            // Security level 0: OpenSSL allows these versions and their SHA-1 signatures at no other.
            SSL_CTX_set_min_proto_version(st.tls->native_handle(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(st.tls->native_handle(), TLS1_1_VERSION);
            SSL_CTX_set_cipher_list(st.tls->native_handle(), "DEFAULT:@SECLEVEL=0");
        }
    }
    // make_address throws on bad address text, and the acceptor constructor throws when the bind
    // fails. Both happen before the thread exists.
    st.acceptor.emplace(*st.io, tcp::endpoint(asio::ip::make_address(st.options.address), 0));
    st.port = st.acceptor->local_endpoint().port();
    asio::co_spawn(*st.io, st.accept_loop(), asio::detached);
    st.thread = std::thread([io = st.io.get()] { io->run(); });
}

TestServer::~TestServer() { stop(); }

// Linger on with a zero timeout makes close send RST instead of FIN, so clients see a reset
// connection.
void TestServer::State::reset_all() {
    boost::system::error_code ignored;
    for (tcp::socket* socket : sockets) {
        socket->set_option(asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
    }
}

// Blocks the caller until `fn` has run on the server thread. It must not be called from that
// thread, or after stop, or it waits forever.
void TestServer::State::on_server_thread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(*io, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void TestServer::reset_connections() {
    state_->on_server_thread([s = state_.get()] { s->reset_all(); });
}

// Closing the listener ends accept_loop; every open connection is then reset.
void TestServer::go_down() {
    state_->on_server_thread([s = state_.get()] {
        boost::system::error_code ignored;
        s->acceptor->close(ignored);
        s->reset_all();
    });
}

void TestServer::come_back() {
    state_->on_server_thread([s = state_.get()] {
        // Does nothing when already listening. Otherwise it binds the same port number again, so
        // URLs made earlier stay valid.
        if (s->acceptor->is_open()) return;
        // The port was ours a moment ago; SO_REUSEADDR takes it back past connections of the
        // last listening in TIME_WAIT.
        s->acceptor.emplace(*s->io, tcp::endpoint(asio::ip::make_address(s->options.address), s->port));
        asio::co_spawn(*s->io, s->accept_loop(), asio::detached);
    });
}

void TestServer::stop() {
    State& st = *state_;
    // Only the first call does anything; later calls and the destructor return at once. The posted
    // work closes the listener and sockets and stops the io_context, and then the thread is
    // joined.
    if (st.stopped.exchange(true)) return;
    asio::post(*st.io, [s = &st] {
        boost::system::error_code ignored;
        s->acceptor->close(ignored);
        for (tcp::socket* socket : s->sockets) socket->close(ignored);
        s->io->stop();
    });
    st.thread.join();
}

std::uint16_t TestServer::port() const { return state_->port; }

bool TestServer::https() const { return state_->options.tls.has_value(); }

std::string TestServer::url(std::string_view path, std::string_view host) const {
    std::string name = host.empty() ? state_->options.address : std::string(host);
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return std::string(https() ? "https://" : "http://") + name + ":" + std::to_string(port()) + std::string(path);
}

// Registers or replaces the handler for an exact path without a query string; it applies from the
// next request on.
void TestServer::on(std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[std::move(path)] = std::move(handler);
}

void TestServer::file(std::string path, FileSpec spec) {
    // The spec is copied into the handler, so later changes to the caller's FileSpec have no
    // effect.
    on(std::move(path), [spec = std::move(spec)](const Request& r) { return serve_file(spec, r); });
}

void TestServer::status(std::string path, unsigned status, std::vector<Header> headers) {
    on(std::move(path), [status, headers = std::move(headers)](const Request&) {
        return Reply::text(status, "status " + std::to_string(status) + "\n", headers);
    });
}

void TestServer::redirect(std::string path, std::string location, unsigned status) {
    on(std::move(path),
       [location = std::move(location), status](const Request&) { return Reply::redirect(location, status); });
}

// Example: path "/r" and 3 hops register /r0 -> /r1 -> /r2 -> final_location, each with redirect's
// default status. 0 hops registers nothing.
void TestServer::redirect_chain(const std::string& path, std::size_t hops, std::string final_location) {
    for (std::size_t i = 0; i < hops; ++i) {
        std::string next = i + 1 < hops ? path + std::to_string(i + 1) : final_location;
        redirect(path + std::to_string(i), next);
    }
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<Request> TestServer::requests_for(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& r : state_->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<TlsHello> TestServer::tls_hellos() const {
    std::lock_guard lock(state_->mutex);
    return state_->hellos;
}

std::size_t TestServer::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t TestServer::most_concurrent() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_open;
}

// Applies to connections accepted from now on; connections already marked busy stay busy.
void TestServer::set_max_connections(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    state_->options.max_connections = n;
}

// paced() checks this before each piece, so bodies already being sent speed up too.
void TestServer::lift_rates() { state_->rates_lifted = true; }

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the port the kernel chose for a socket bound to port 0.
std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// Listens with a backlog of 0, never accepts, and fills the queue with a connection of its own.
// Later connection attempts to the port are then left waiting instead of completing.
SilentPort::SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0)
        throw std::runtime_error("SilentPort: cannot listen");
    port_ = port_of(listener_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = loopback(port_);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("SilentPort: cannot fill the queue");
}

SilentPort::~SilentPort() {
    ::close(filler_);
    ::close(listener_);
}

// Binds a port the kernel picks, then closes it without ever listening, and returns the number.
// Until something else takes that port, connecting to it is refused.
std::uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::uint16_t port = port_of(fd);
    ::close(fd);
    return port;
}

}  // namespace wendaro::test
