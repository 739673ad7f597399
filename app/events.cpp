/*
 * Turns each manager message into a page event name and JSON payload, chosen by its variant
 * alternative, and runs the loop that feeds these to the sink as they arrive.
 */
#include "app/events.hpp"

#include <type_traits>
#include <variant>

namespace wendaro {

std::optional<std::pair<std::string_view, std::string>> event_for_page(const Event& event) {
    return std::visit(
        [](const auto& message) -> std::optional<std::pair<std::string_view, std::string>> {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, ItemView>) {
                std::string payload;
                if (!write_item_view(payload, message)) return std::nullopt;
                return std::pair{ITEM_EVENT, std::move(payload)};
            } else if constexpr (std::is_same_v<T, RemovedEvent>) {
                return std::pair{REMOVED_EVENT, std::to_string(message.id)};
            } else {
                auto payload = settings_to_json(message);
                if (!payload) return std::nullopt;
                return std::pair{SETTINGS_EVENT, std::move(*payload)};
            }
        },
        event);
}

boost::asio::awaitable<void> forward_events(EventSink sink, BroadcastReceiver<Event> events) {
    for (;;) {
        auto got = co_await events.recv();
        switch (got.kind) {
            case BroadcastRecvKind::message:
                if (auto out = event_for_page(*got.value)) sink(out->first, std::move(out->second));
                break;
            // A lag does not end the loop: the resync is sent and receiving continues.
            case BroadcastRecvKind::lagged: sink(RESYNC_EVENT, "null"); break;
            case BroadcastRecvKind::closed:
            case BroadcastRecvKind::cancelled: co_return;
        }
    }
}

}  // namespace wendaro
