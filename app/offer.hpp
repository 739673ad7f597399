// The browser offer handler: turns an offer the bridge accepted into a download, through the
// same Manager::add as a link pasted into the page.
//
// Thread: offer_to_download runs on the runtime worker that serves the bridge connection
// (several at once for several connections) and blocks it for the manager's save. The
// autostart flag is read once per offer, without a lock.
// Ownership: the handler holds one reference to the manager and one to the autostart flag,
// for as long as the bridge keeps the handler.
#pragma once

#include "bridge/offer.hpp"
#include "bridge/request.hpp"
#include "engine/manager.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

// Appends [name, value] when the value is present, not empty, and holds neither a carriage
// return nor a line feed; otherwise leaves the list as it is. The value is not changed.
void push_header(std::vector<HeaderPair>& headers, std::string_view name, const std::optional<std::string>& value);

// The offer's url as the one link, its file name, the headers "Referer", "Cookie" and
// "User-Agent" in that order as push_header admits them; paused unless `autostart`.
NewDownload new_download_from_offer(Offer offer, bool autostart);

// Adds the offer's download; the manager's answer (the id or its refusal) unchanged.
Result<std::uint64_t> offer_to_download(Manager& manager, const std::atomic<bool>& autostart, Offer offer);

// The bridge's handler over `offer_to_download`.
OfferHandler make_offer_handler(std::shared_ptr<Manager> manager, std::shared_ptr<std::atomic<bool>> autostart);

}  // namespace wendaro
