// Feeds raw bytes to the bridge as one connection would: request heads are parsed with the
// bridge's parser (its limits and automatic replies included), each request is handled by
// handle_request with the body read from the rest of the bytes, and every reply is
// serialised. Up to eight pipelined requests per input.
#include "bridge/request.hpp"
#include "bridge/wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace wendaro;

constexpr std::uint16_t PORT = 47610;
constexpr int MAX_REQUESTS = 8;

// The body from the bytes after the head; end of input ends the connection.
class MemoryBody final : public RequestBody {
public:
    MemoryBody(RequestParser& parser, std::string_view& rest) : parser_(parser), rest_(rest) {}

    boost::asio::awaitable<Result<std::string, boost::system::error_code>> read_all(std::size_t limit) override {
        std::string body;
        parser_.collect_body(&body, limit);
        parser_.eager(true);
        while (!parser_.is_done()) {
            boost::beast::error_code ec;
            std::size_t used = parser_.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
            rest_.remove_prefix(used);
            if (ec == boost::beast::http::error::need_more && rest_.empty()) parser_.put_eof(ec);
            if (ec && ec != boost::beast::http::error::need_more) co_return ec;
            if (used == 0 && !parser_.is_done()) co_return make_error_code(boost::beast::http::error::partial_message);
        }
        co_return body;
    }

private:
    RequestParser& parser_;
    std::string_view& rest_;
};

const BridgeContext& context() {
    static const BridgeContext c{
        std::make_shared<const std::string>("0123456789abcdef0123456789abcdef0123456789abcdef"),
        std::make_shared<const OfferFn>([](Offer offer) -> Result<std::uint64_t> {
            if (offer.url.size() % 2 == 0) return Error{"refused: " + offer.url};
            return {boost::system::in_place_value, offer.url.size()};
        }),
        PORT,
        std::make_shared<const UnixClock>([] { return std::uint64_t{1'760'000'000'000}; }),
        nullptr,
    };
    return c;
}

boost::asio::awaitable<void> serve(std::string_view input) {
    std::string_view rest = input;
    for (int i = 0; i < MAX_REQUESTS && !rest.empty(); ++i) {
        RequestParser parser;
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (ec || !parser.is_header_done()) {
            if (ec == boost::beast::http::error::need_more) parser.put_eof(ec);
            if (auto status = automatic_status(ec, parser.fault(), rest)) {
                if (*status != 400 && *status != 414 && *status != 431) std::abort();
                (void)automatic_reply(*status, "Thu, 01 Jan 1970 00:00:00 GMT");
            }
            co_return;
        }
        MemoryBody body(parser, rest);
        Reply reply = co_await handle_request(parser.request(), body, context());
        if (reply.status < 200 || reply.status > 599) std::abort();
        (void)serialize_reply(reply, true, ConnectionHeader::none, "Thu, 01 Jan 1970 00:00:00 GMT");
        if (!parser.is_done() || !parser.keep_alive()) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serve(std::string_view(reinterpret_cast<const char*>(data), size)),
                          boost::asio::detached);
    io.run();
    return 0;
}
