/*
 * Checks how forward_events turns broadcast channel messages into named page events with JSON
 * payloads. Item views, removals and settings each get their own event name. A subscriber that
 * fell behind the channel's capacity first gets one resync event. A message whose payload cannot
 * be written is skipped without stopping the messages after it.
 */
#include "app/events.hpp"

#include "app/tests/app_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace wendaro {
namespace {

using test::PageEvent;

// An item view with fixed fields; only the id and the folder vary.
ItemView view(std::uint64_t id, std::filesystem::path dir = "/dl") {
    ItemView v;
    v.id = id;
    v.urls = {"http://h/f"};
    v.dir = std::move(dir);
    v.file_name = "f";
    v.status = Status::paused;
    v.added_at = 5;
    return v;
}

// Sends `messages` into a fresh channel, then runs the forwarder until the channel closes.
std::vector<PageEvent> forward(const std::vector<Event>& messages) {
    boost::asio::io_context io;
    test::EventLog log;
    {
        // The sender lives only in this block, and its end closes the channel, so io.run() returns
        // once the forwarder has drained what was queued. Every message is sent before the
        // forwarder first runs.
        auto tx = make_broadcast<Event>(event_capacity);
        boost::asio::co_spawn(io, forward_events(log.sink(), tx.subscribe()), boost::asio::detached);
        for (const auto& m : messages) tx.send(m);
    }
    io.run();
    return log.events();
}

TEST(ForwardEvents, EachMessageBecomesItsEventInOrder) {
    Settings settings;
    settings.download_dir = "/home/u/Downloads";
    const auto events = forward({view(3), RemovedEvent{17}, settings, view(4)});
    // The settings payload shows the defaults of the fields not set here, such as max_concurrent 3
    // and connections_per_network 32.
    const std::vector<PageEvent> expected = {
        {"wendaro://item",
         R"({"id":3,"urls":["http://h/f"],"dir":"/dl","file_name":"f","status":"paused","error":null,"path":null,"size":null,"done":0,"added_at":5,"finished_at":null,"snapshot":null,"rev":0})"},
        {"wendaro://removed", "17"},
        {"wendaro://settings",
         R"({"download_dir":"/home/u/Downloads","max_concurrent":3,"connections_per_network":32,"speed_limit":0,"network_limits":{},"networks":{"mode":"auto"}})"},
        {"wendaro://item",
         R"({"id":4,"urls":["http://h/f"],"dir":"/dl","file_name":"f","status":"paused","error":null,"path":null,"size":null,"done":0,"added_at":5,"finished_at":null,"snapshot":null,"rev":0})"},
    };
    EXPECT_EQ(events, expected);
}

TEST(ForwardEvents, ABurstPastTheChannelGivesOneResyncThenWhatIsHeld) {
    std::vector<Event> burst;
    for (std::uint64_t id = 1; id <= 300; ++id) burst.push_back(RemovedEvent{id});
    const auto events = forward(burst);
    ASSERT_EQ(events.size(), 1 + event_capacity);
    EXPECT_EQ(events[0], (PageEvent{"wendaro://resync", "null"}));
    // Only the last event_capacity removals are held: the i-th event after the resync carries id
    // 300 - event_capacity + i, so i = event_capacity gives 300.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i], (PageEvent{"wendaro://removed", std::to_string(300 - event_capacity + i)}));
}

TEST(ForwardEvents, AnEventThatCannotBeWrittenIsDroppedAlone) {
    Settings bad_settings;
    // The bytes 0xff and 0xfe are not valid UTF-8, so these paths cannot be written as JSON text.
    bad_settings.download_dir = "/dl/\xff";
    const auto events = forward({RemovedEvent{1}, view(2, "/dl/\xfe"), bad_settings, RemovedEvent{3}});
    const std::vector<PageEvent> expected = {{"wendaro://removed", "1"}, {"wendaro://removed", "3"}};
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace wendaro
