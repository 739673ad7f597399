// The event forwarder: carries the manager's change notices to the page as named events with
// compact JSON payloads, in the order the manager broadcast them.
//
//   "wendaro://item"      an ItemView, as write_item_view writes it
//   "wendaro://removed"   the id, a bare decimal number
//   "wendaro://settings"  the whole Settings, as settings_to_json writes it
//   "wendaro://resync"    null: messages were lost; the page re-reads the list
//
// Thread: forward_events runs on the Asio runtime, one message at a time, and calls the sink
// there; the sink must be safe to call from any runtime thread and must keep the order of its
// calls (the window host hops them to the UI thread through one queue).
// Ownership: the task owns its receiver and its copy of the sink; set-up spawns it once and
// keeps no handle.
#pragma once

#include "engine/manager.hpp"
#include "platform/async/broadcast.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wendaro {

inline constexpr std::string_view ITEM_EVENT = "wendaro://item";
inline constexpr std::string_view REMOVED_EVENT = "wendaro://removed";
inline constexpr std::string_view SETTINGS_EVENT = "wendaro://settings";
inline constexpr std::string_view RESYNC_EVENT = "wendaro://resync";

// Takes one event for the page: its name and its payload as compact JSON text.
using EventSink = std::function<void(std::string_view name, std::string payload_json)>;

// The name and payload of one manager message; none when the payload cannot be written
// (a path that is not valid UTF-8).
std::optional<std::pair<std::string_view, std::string>> event_for_page(const Event& event);

// Receives until the channel closes (or the wait is cancelled): each message becomes one
// event, each lag report one "wendaro://resync"; an event whose payload cannot be written is
// dropped alone.
boost::asio::awaitable<void> forward_events(EventSink sink, BroadcastReceiver<Event> events);

}  // namespace wendaro
