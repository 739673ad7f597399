// The offer a paired browser extension sends to POST "/v1/offer", and its JSON reader.
//
// Thread: none; pure functions on plain values.
#pragma once

#include "platform/base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

struct Offer {
    std::string url;  // empty when the key is missing
    std::optional<std::string> file_name;
    std::optional<std::string> referrer;
    std::optional<std::string> cookie;
    std::optional<std::string> user_agent;
    bool operator==(const Offer&) const = default;
};

// Reads one JSON object ({"url": ..., ...}: other keys are ignored, a key given twice is
// refused) or array (the five fields in order, at most five elements) with white space
// around it. `url` takes a string (null is refused); the other four a string or null.
// Nesting deeper than 128 levels is refused. The error text is for logs and tests only.
Result<Offer> read_offer(std::string_view body);

}  // namespace wendaro
