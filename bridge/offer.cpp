/*
 * Turns a JSON body into an Offer. read_offer parses it with a depth cap, then maps each known key
 * of an object, or each element of an array by position, to an index into FIELDS. fill uses that
 * index to set the matching member. optional_field resolves the same indexes, so FIELDS and its
 * switch must keep one order.
 */
#include "bridge/offer.hpp"

#include "platform/base/json.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace wendaro {

namespace {

constexpr std::size_t MAX_DEPTH = 128;
constexpr std::array<std::string_view, 5> FIELDS = {"url", "file_name", "referrer", "cookie", "user_agent"};

// Index 0 (url) is not optional and indexes past 4 have no field, so both give nullptr; fill
// handles index 0 before calling this.
std::optional<std::string>* optional_field(Offer& o, std::size_t i) {
    switch (i) {
        case 1: return &o.file_name;
        case 2: return &o.referrer;
        case 3: return &o.cookie;
        case 4: return &o.user_agent;
        default: return nullptr;
    }
}

// Fills field `i` (in FIELDS order) from `v`.
Result<void> fill(Offer& o, std::size_t i, const json::Value& v) {
    if (i == 0) {
        if (v.kind != json::Kind::string) return Error{"url must be a string, not " + std::string(json::describe(v))};
        o.url = v.text;
        return {};
    }
    auto* field = optional_field(o, i);
    if (v.is_null()) {
        field->reset();
        return {};
    }
    if (v.kind != json::Kind::string)
        return Error{std::string(FIELDS[i]) + " must be a string or null, not " + std::string(json::describe(v))};
    *field = v.text;
    return {};
}

}  // namespace

Result<Offer> read_offer(std::string_view body) {
    WENDARO_TRY(json::Value v, json::parse(body, json::ParseOptions{.max_depth = MAX_DEPTH}));
    Offer o;
    if (v.kind == json::Kind::object) {
        std::set<std::string_view> seen;
        for (const auto& [key, value] : v.members) {
            // A key is refused when it is given twice, whether or not it is one of FIELDS.
            if (!seen.insert(key).second) return Error{"duplicate key " + key};
            auto at = std::find(FIELDS.begin(), FIELDS.end(), key);
            if (at != FIELDS.end()) WENDARO_TRYV(fill(o, static_cast<std::size_t>(at - FIELDS.begin()), value));
        }
        return o;
    }
    if (v.kind == json::Kind::array) {
        // Fewer elements leave the later fields unset; a one-element array sets only url.
        if (v.elements.size() > FIELDS.size()) return Error{"more than five elements"};
        for (std::size_t i = 0; i < v.elements.size(); ++i) WENDARO_TRYV(fill(o, i, v.elements[i]));
        return o;
    }
    return Error{"an offer must be a map or a sequence, not " + std::string(json::describe(v))};
}

}  // namespace wendaro
