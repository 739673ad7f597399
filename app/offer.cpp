/*
 * Turns an offer the bridge accepted into a download request: new_download_from_offer builds the
 * NewDownload with one link, the file name and the headers push_header admits, offer_to_download
 * reads the autostart flag once and hands the request to Manager::add, and make_offer_handler
 * wraps that call in a shared const function that keeps the manager and the flag alive.
 */
#include "app/offer.hpp"

#include <utility>

namespace wendaro {

void push_header(std::vector<HeaderPair>& headers, std::string_view name, const std::optional<std::string>& value) {
    // An empty value adds nothing, and a value holding a carriage return or line feed is dropped
    // whole rather than cut, so one header can never turn into two lines.
    if (!value || value->empty() || value->find_first_of("\r\n") != std::string::npos) return;
    headers.emplace_back(std::string(name), *value);
}

NewDownload new_download_from_offer(Offer offer, bool autostart) {
    NewDownload request;
    request.urls.push_back(std::move(offer.url));
    request.file_name = std::move(offer.file_name);
    push_header(request.headers, "Referer", offer.referrer);
    push_header(request.headers, "Cookie", offer.cookie);
    push_header(request.headers, "User-Agent", offer.user_agent);
    request.paused = !autostart;
    return request;
}

Result<std::uint64_t> offer_to_download(Manager& manager, const std::atomic<bool>& autostart, Offer offer) {
    // Read once, so the paused choice of this request follows one reading of the flag even if the
    // flag changes while the manager saves.
    const bool on = autostart.load();
    return manager.add(new_download_from_offer(std::move(offer), on));
}

OfferHandler make_offer_handler(std::shared_ptr<Manager> manager, std::shared_ptr<std::atomic<bool>> autostart) {
    return std::make_shared<const OfferFn>(
        [manager = std::move(manager), autostart = std::move(autostart)](Offer offer) {
            return offer_to_download(*manager, *autostart, std::move(offer));
        });
}

}  // namespace wendaro
