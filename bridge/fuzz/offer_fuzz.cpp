// Feeds raw bytes to the offer reader. An offer that reads must read back the same after it
// is written out again as JSON.
#include "bridge/offer.hpp"
#include "platform/base/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace wendaro;

void optional_member(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto offer = read_offer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!offer) return 0;
    json::Writer w;
    w.begin_object().key("url").string(offer->url);
    optional_member(w, "file_name", offer->file_name);
    optional_member(w, "referrer", offer->referrer);
    optional_member(w, "cookie", offer->cookie);
    optional_member(w, "user_agent", offer->user_agent);
    w.end_object();
    auto again = read_offer(w.text());
    if (!again || *again != *offer) std::abort();
    return 0;
}
