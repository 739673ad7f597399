// The bridge's HTTP protocol: what a browser extension may ask of the loopback endpoint and
// the JSON replies it gets.
//
//   OPTIONS any path    204, CORS preflight headers
//   GET /v1/ping        {"app","paired","proof","version"}, no authorisation needed
//   POST /v1/offer      an Offer, authorised by "Bearer <token>" or signed with
//                       "Wendaro-HMAC <hex HMAC-SHA256 of the body>" and a fresh "ts"
//
// Thread: handle_request runs on the runtime worker that serves the connection; requests of
// different connections run at the same time. BridgeContext's fields are immutable and shared,
// so nothing here takes a lock; the OfferHandler must be safe to call from several threads.
#pragma once

#include "bridge/offer.hpp"
#include "platform/async/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"
#include "platform/base/version.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

inline constexpr std::string_view BRIDGE_APP_NAME = "wendaro";
inline constexpr std::string_view BRIDGE_APP_VERSION = app_version;
// Bytes of an offer's body.
inline constexpr std::size_t MAX_OFFER_BODY = 65'536;
// Largest distance between a signed offer's "ts" and the clock, in milliseconds.
inline constexpr std::uint64_t OFFER_FRESHNESS_MS = 120'000;

// Takes an accepted offer; answers the new download's id or the text of a refusal.
using OfferFn = std::function<Result<std::uint64_t>(Offer)>;
// Copies share one function object.
using OfferHandler = std::shared_ptr<const OfferFn>;

// Milliseconds since the Unix epoch.
using UnixClock = std::function<std::uint64_t()>;
// The system's wall clock in whole milliseconds, 0 before 1970.
std::uint64_t unix_time_ms();

// What every connection and every request of the bridge holds. Copies share the token text,
// the handler and the clock; no field changes after start-up.
struct BridgeContext {
    std::shared_ptr<const std::string> token;  // the pairing token
    OfferHandler on_offer;                     // must be set
    std::uint16_t port = 0;                    // the port the listener bound
    std::shared_ptr<const UnixClock> clock;    // null: unix_time_ms
    std::shared_ptr<const Clock> deadlines;    // times the connection deadlines; null: system_clock()
};

struct HeaderField {
    std::string name;  // as received or as written
    std::string value;
    bool operator==(const HeaderField&) const = default;
};

// One request head as parsed.
struct Request {
    std::string method;                // as received ("GET")
    std::string target;                // as received ("/v1/ping?nonce=...")
    std::vector<HeaderField> headers;  // in arrival order
};

// The body of the request being handled, read by the handler itself.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // The whole body; fails when a piece would take it over `limit` bytes or when it cannot
    // be read. Called at most once.
    virtual boost::asio::awaitable<Result<std::string, boost::system::error_code>> read_all(std::size_t limit) = 0;
};

struct Reply {
    unsigned status = 200;
    std::vector<HeaderField> headers;  // written in this order, names as they stand
    std::string body;                  // not sent with 204
};

// Checks the request (host, origin, authorisation) and answers it. Never fails: every
// refusal is a reply. The handler is called on this task, so the reply waits for it.
boost::asio::awaitable<Reply> handle_request(const Request& request, RequestBody& body, BridgeContext context);

// `value` written as compact JSON with every object's keys in ascending byte order, with
// Content-Type "application/json", Cache-Control "no-store" and, for an allowed origin,
// Access-Control-Allow-Origin (the origin as received) and Vary "Origin".
Reply json_reply(unsigned status, const json::Value& value, const std::optional<std::string>& origin);
// json_reply of {"error": message}.
Reply error_reply(unsigned status, std::string_view message, const std::optional<std::string>& origin);

// The first value of the header `name` (any case), when it is header text: every byte a
// visible ASCII character or a tab. Later values of a repeated header are never read.
std::optional<std::string_view> header_text(const Request& request, std::string_view name);
std::optional<std::string_view> content_type_of(const Request& request);
// Present and, lower-cased, beginning with "application/json".
bool is_json_content_type(std::optional<std::string_view> content_type);
// "chrome-extension://" or "moz-extension://" and then one or more of A-Z a-z 0-9 "-".
bool is_allowed_origin(std::string_view origin);

}  // namespace wendaro
