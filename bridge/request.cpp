/*
 * Decides the reply to one parsed request. handle_request checks Host against the bridge's port
 * and Origin against extension schemes, and reads Authorization as a bearer token or an HMAC
 * signature. It then routes OPTIONS, GET /v1/ping and POST /v1/offer. The offer route runs in
 * OfferSteps, which checks pairing and content type before reading the body, then checks the
 * signature and freshness, parses the offer and hands it to the context's on_offer. Every reply
 * goes through json_reply, which sorts object keys so member order never depends on how the value
 * was built.
 */
#include "bridge/request.hpp"

#include "bridge/token.hpp"
#include "platform/base/ascii.hpp"

#include <algorithm>
#include <chrono>

namespace wendaro {

namespace {

json::Value string_value(std::string_view s) {
    json::Value v;
    v.kind = json::Kind::string;
    v.text = s;
    return v;
}

json::Value bool_value(bool b) {
    json::Value v;
    v.kind = json::Kind::boolean;
    v.boolean = b;
    return v;
}

json::Value u64_value(std::uint64_t n) {
    json::Value v;
    v.kind = json::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return v;
}

json::Value object_value(std::vector<json::Member> members) {
    json::Value v;
    v.kind = json::Kind::object;
    v.members = std::move(members);
    return v;
}

// A copy with every object's members in ascending byte order of their keys.
json::Value sorted(const json::Value& v) {
    json::Value out = v;
    for (auto& e : out.elements) e = sorted(e);
    for (auto& m : out.members) m.second = sorted(m.second);
    // Stable, so members sharing a key keep their order; children were sorted first, so the whole
    // tree ends up ordered.
    std::stable_sort(out.members.begin(), out.members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
    return out;
}

// Visible ASCII and tab only; a value with a CR or a byte above 126 makes header_text treat the
// header as absent.
bool is_header_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u == '\t';
    });
}

// The nonce of the target's query: the first piece (split at "&", pieces shorter than six
// bytes skipped) that begins with "nonce=" decides; its value must be 16 to 128 hexadecimal
// digits, taken as they stand.
std::optional<std::string_view> nonce_of(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // The first nonce= piece decides even when its value is bad: in "?nonce=zz&nonce="
        // followed by sixteen hex digits, the later piece is never looked at.
        if (piece.size() >= 6 && piece.starts_with("nonce=")) {
            std::string_view value = piece.substr(6);
            if (value.size() >= 16 && value.size() <= 128 && std::all_of(value.begin(), value.end(), is_hex_digit))
                return value;
            return std::nullopt;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Whether a signed body carries a "ts" (non-negative integer milliseconds) within
// OFFER_FRESHNESS_MS of `now`.
bool is_fresh(std::string_view body, std::uint64_t now) {
    auto v = json::parse(body);
    if (!v || v->kind != json::Kind::object) return false;
    // As a generic JSON object, a later repeat of a key replaces the earlier one.
    const json::Value* ts = nullptr;
    for (const auto& m : v->members)
        if (m.first == "ts") ts = &m.second;
    if (ts == nullptr || ts->kind != json::Kind::unsigned_integer) return false;
    std::uint64_t t = ts->unsigned_integer;
    // Subtracting in whichever direction is non-negative keeps the unsigned value from wrapping;
    // with now 1000, a ts of 1500 or of 500 is 500 away.
    std::uint64_t distance = t > now ? t - now : now - t;
    return distance <= OFFER_FRESHNESS_MS;
}

bool has_web_scheme(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && ascii_iequals(url.substr(0, prefix.size()), prefix);
    };
    return starts("http://") || starts("https://");
}

// Holds references into handle_request's frame, so it is valid only while handle_request awaits
// run().
class OfferSteps {
public:
    OfferSteps(const Request& request, RequestBody& body, const BridgeContext& context,
               const std::optional<std::string>& origin, bool paired, std::optional<std::string_view> signature)
        : request_(request), body_(body), context_(context), origin_(origin), paired_(paired), signature_(signature) {}

    boost::asio::awaitable<Reply> run() {
        // A request with neither a token nor a signature is refused before any body byte is read;
        // a signed one goes on and is checked once the body has arrived.
        if (!paired_ && !signature_) co_return refuse(401, "not paired");
        if (!is_json_content_type(content_type_of(request_))) co_return refuse(415, "json only");
        // The signature covers the body's bytes, so they must be read first; a read error and an
        // oversized body both give 413.
        auto body = co_await body_.read_all(MAX_OFFER_BODY);
        if (!body) co_return refuse(413, "request too large");
        if (signature_) {
            if (!verify_signature(*context_.token, *body, *signature_)) co_return refuse(401, "not paired");
            std::uint64_t now = context_.clock ? (*context_.clock)() : unix_time_ms();
            if (!is_fresh(*body, now)) co_return refuse(401, "offer too old");
        }
        auto offer = read_offer(*body);
        if (!offer) co_return refuse(400, "not a valid offer");
        if (!has_web_scheme(offer->url)) co_return refuse(400, "only http and https links");
        auto id = (*context_.on_offer)(std::move(*offer));
        if (!id) co_return refuse(400, id.error().text);
        co_return json_reply(200, object_value({{"id", u64_value(*id)}}), origin_);
    }

private:
    Reply refuse(unsigned status, std::string_view message) const { return error_reply(status, message, origin_); }

    const Request& request_;
    RequestBody& body_;
    const BridgeContext& context_;
    const std::optional<std::string>& origin_;
    bool paired_;
    std::optional<std::string_view> signature_;
};

}  // namespace

std::uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of a negative count wrapping in the cast.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only the first header whose name matches without regard to case counts; if its value fails
// is_header_text, the result is nullopt even when a later header of that name is good.
std::optional<std::string_view> header_text(const Request& request, std::string_view name) {
    for (const auto& h : request.headers) {
        if (!ascii_iequals(h.name, name)) continue;
        if (!is_header_text(h.value)) return std::nullopt;
        return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::string_view> content_type_of(const Request& request) { return header_text(request, "content-type"); }

// Only the first 16 bytes are compared, without regard to case, so parameters such as a charset
// may follow.
bool is_json_content_type(std::optional<std::string_view> content_type) {
    constexpr std::string_view json_type = "application/json";
    return content_type && content_type->size() >= json_type.size() &&
           ascii_iequals(content_type->substr(0, json_type.size()), json_type);
}

// What follows the scheme must be non-empty and only letters, digits and hyphens, so an origin
// with a path, port or dot is refused.
bool is_allowed_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("chrome-extension://")) rest = origin.substr(19);
    else if (origin.starts_with("moz-extension://")) rest = origin.substr(16);
    else return false;
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Reply json_reply(unsigned status, const json::Value& value, const std::optional<std::string>& origin) {
    Reply r;
    r.status = status;
    r.body = json::Writer().value(sorted(value)).take();
    r.headers.push_back({"content-type", "application/json"});
    r.headers.push_back({"cache-control", "no-store"});
    if (origin) {
        r.headers.push_back({"access-control-allow-origin", *origin});
        r.headers.push_back({"vary", "Origin"});
    }
    return r;
}

Reply error_reply(unsigned status, std::string_view message, const std::optional<std::string>& origin) {
    return json_reply(status, object_value({{"error", string_value(message)}}), origin);
}

boost::asio::awaitable<Reply> handle_request(const Request& request, RequestBody& body, BridgeContext context) {
    const std::string port = std::to_string(context.port);
    std::string_view host = header_text(request, "host").value_or("");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) co_return error_reply(403, "wrong host", {});

    std::optional<std::string> origin;
    if (auto o = header_text(request, "origin")) {
        if (!is_allowed_origin(*o)) co_return error_reply(403, "origin not allowed", {});
        origin = std::string(*o);
    }

    bool paired = false;
    std::optional<std::string_view> signature;
    if (auto auth = header_text(request, "authorization")) {
        // Any other scheme leaves the request unpaired and unsigned.
        if (auth->starts_with("Bearer ")) paired = token_matches(*context.token, auth->substr(7));
        else if (auth->starts_with("Wendaro-HMAC ")) signature = auth->substr(13);
    }

    const std::optional<std::string_view> nonce = nonce_of(request.target);
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));

    // Answered for any path. json_reply supplies the shared headers, and its body is then dropped.
    if (request.method == "OPTIONS") {
        Reply r = json_reply(204, object_value({}), origin);
        r.body.clear();
        r.headers.push_back({"access-control-allow-methods", "GET, POST"});
        r.headers.push_back({"access-control-allow-headers", "authorization, content-type"});
        r.headers.push_back({"access-control-max-age", "600"});
        co_return r;
    }
    if (request.method == "GET" && path == "/v1/ping") {
        json::Value proof;
        if (nonce) proof = string_value(sign_nonce(*context.token, *nonce));
        co_return json_reply(200,
                             object_value({{"app", string_value(BRIDGE_APP_NAME)},
                                           {"paired", bool_value(paired)},
                                           {"proof", std::move(proof)},
                                           {"version", string_value(BRIDGE_APP_VERSION)}}),
                             origin);
    }
    if (request.method == "POST" && path == "/v1/offer")
        co_return co_await OfferSteps(request, body, context, origin, paired, signature).run();
    co_return error_reply(404, "no such endpoint", origin);
}

}  // namespace wendaro
