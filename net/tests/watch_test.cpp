/*
 * Tests the address watcher. WatcherRun starts it on a private io_context thread, records its
 * first publication before the task can publish again, and gives blocking helpers that wait for
 * the next publication or for the task to end. The WatchBed tests change links and addresses in a
 * test namespace, wait until the kernel shows each change, and then allow one second for a
 * matching publication. The plain AddressWatcher tests turn notifications off and script the
 * enumeration. They check that a failed round is skipped, that a reordered list counts as a
 * change, and that a failed first round publishes an empty list.
 */
#include "net/watch.hpp"

#include "tests/support/netns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs an io_context on its own thread (inside a namespace when one is given) until the
// watcher's task, its only work, ends.
class WatcherRun {
public:
    // Blocks until the io thread has made the receiver and copied the first list, so first() and
    // next() can be used as soon as the constructor returns.
    WatcherRun(AddressWatcherOptions options, const test::NetNamespace* ns = nullptr) {
        auto body = [this, options = std::move(options)]() mutable {
            // start_address_watcher runs on the io thread, so its first enumeration and its socket
            // see that thread's namespace, not the constructing thread's.
            rx_.emplace(start_address_watcher(io_.get_executor(), std::move(options)));
            first_ = rx_->borrow();  // before the task can run and publish again
            started_.set_value();
            io_.run();
        };
        thread_ = ns ? ns->start(std::move(body)) : std::jthread(std::move(body));
        started_.get_future().wait();
    }
    // thread_ is declared last, so it is destroyed first: the jthread joins after stop() has made
    // run() return, before rx_ and io_ are destroyed.
    ~WatcherRun() { io_.stop(); }

    WatchReceiver<InterfaceList>& rx() { return *rx_; }
    // What start_address_watcher published first.
    const InterfaceList& first() const { return first_; }

    // The next published list, or nothing within `timeout`.
    std::optional<InterfaceList> next(Clock::duration timeout) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Filled on the io thread while the caller blocks in get(); next() must therefore never be
        // called from the io thread itself.
        std::promise<std::optional<InterfaceList>> result;
        boost::asio::co_spawn(
            io_,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(io_, timeout);
                auto which =
                    co_await (rx_->changed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
                // The || operator ends with whichever wait finishes first and cancels the other.
                // Only a changed() whose result tests true yields the borrowed list; a timer
                // expiry gives nullopt.
                if (which.index() == 0 && std::get<0>(which)) result.set_value(rx_->borrow());
                else result.set_value(std::nullopt);
            },
            boost::asio::detached);
        return result.get_future().get();
    }

    // Drops the receiver and tells whether the task, and with it io.run(), ends in time.
    bool ends_after_dropping_receiver(Clock::duration within) {
        // The receiver is reset on the io thread. After its next wait the task then finds no
        // receiver and returns, which leaves io_ with no work, so run() returns and stopped()
        // turns true.
        boost::asio::post(io_, [this] { rx_.reset(); });
        const auto deadline = Clock::now() + within;
        while (!io_.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return io_.stopped();
    }

private:
    boost::asio::io_context io_;
    std::optional<WatchReceiver<InterfaceList>> rx_;
    InterfaceList first_;
    std::promise<void> started_;
    std::jthread thread_;
};

// True when an interface of that name lists the address among its addrs.
bool has_addr(const InterfaceList& list, const std::string& name, const IpAddress& a) {
    return std::any_of(list.begin(), list.end(), [&](const NetInterface& i) {
        return i.name == name && std::find(i.addrs.begin(), i.addrs.end(), a) != i.addrs.end();
    });
}

// Matches on name only, whatever the interface's addresses.
bool lists(const InterfaceList& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const NetInterface& i) { return i.name == name; });
}

class WatchBed : public ::testing::Test {
protected:
    void SetUp() override {
        WENDARO_SKIP_WITHOUT_NETNS();
        client_ = test::open_bed(bed_, "wat");
        ASSERT_TRUE(client_);
        a_ = bed_->add_link(*client_, 1, "wda", 100);
        b_ = bed_->add_link(*client_, 2, "wdb", 200);
        ASSERT_TRUE(a_ && b_);
        // Settling happens before any watcher starts, so a first list already holds both links.
        ASSERT_TRUE(client_->wait_until_settled({"wda", "wdb"}));
    }

    // Waits for the publication that satisfies `wanted`, at most 1 s after the change shows in
    // the kernel's tables (which, under the load of parallel tests that make and remove
    // namespaces, may itself take a while: the kernel's own link-state work waits for its lock).
    template <class F>
    void expect_published_within_a_second(WatcherRun& run, F wanted, const char* what) {
        bool visible = false;
        // Polls every 5 ms for up to 20 s. The 1 s allowance starts only once the change is
        // visible.
        client_->run([&] {
            const auto give_up = Clock::now() + 20s;
            while (!visible && Clock::now() < give_up) {
                auto now = usable_interfaces();
                visible = now && wanted(*now);
                if (!visible) std::this_thread::sleep_for(5ms);
            }
        });
        ASSERT_TRUE(visible) << what << ": the kernel never showed the change";
        const auto deadline = Clock::now() + 1s;
        // Publications that do not satisfy wanted are skipped, each wait getting only what is
        // left. For example, a non-matching list at 300 ms leaves about 700 ms for the next. Once
        // nothing is left, list is nullopt and the assertion fails.
        for (;;) {
            const auto left = deadline - Clock::now();
            auto list = left > Clock::duration::zero() ? run.next(left) : std::nullopt;
            ASSERT_TRUE(list) << what << ": nothing published within 1 s";
            if (wanted(*list)) return;
        }
    }

    std::optional<test::NetBed> bed_;
    test::NetNamespace* client_ = nullptr;
    std::optional<test::BedLink> a_, b_;
};

TEST_F(WatchBed, RepublishesWithinASecondOnLinkDownAndAddressChanges) {
    WatcherRun run(AddressWatcherOptions{}, client_);
    const auto& first = run.first();
    ASSERT_TRUE(lists(first, "wda") && lists(first, "wdb"));
    // The loopback interface is never in the first list.
    EXPECT_FALSE(lists(first, "lo"));

    ASSERT_TRUE(client_->set_up("wdb", false));
    expect_published_within_a_second(
        run, [](const InterfaceList& l) { return !lists(l, "wdb"); }, "link down");
    ASSERT_TRUE(client_->set_up("wdb", true));
    expect_published_within_a_second(
        run, [](const InterfaceList& l) { return lists(l, "wdb"); }, "link up");

    const auto added = boost::asio::ip::make_address("10.77.1.9");
    ASSERT_TRUE(client_->ip({"addr", "add", "10.77.1.9/24", "dev", "wda"}));
    expect_published_within_a_second(
        run, [&](const InterfaceList& l) { return has_addr(l, "wda", added); }, "address added");

    const auto replacement = boost::asio::ip::make_address("10.77.2.3");
    // The delete and the add may be published separately, so the predicate needs both the new
    // address and the old one gone.
    ASSERT_TRUE(client_->ip({"addr", "del", b_->client_v4.to_string() + "/24", "dev", "wdb"}));
    ASSERT_TRUE(client_->ip({"addr", "add", "10.77.2.3/24", "dev", "wdb"}));
    expect_published_within_a_second(
        run,
        [&](const InterfaceList& l) {
            return has_addr(l, "wdb", replacement) && !has_addr(l, "wdb", IpAddress(b_->client_v4));
        },
        "address replaced");
}

TEST_F(WatchBed, UnusableAddressChangesNothing) {
    // An interface whose only address is link-local is not in the list, so nothing changes.
    ASSERT_TRUE(client_->ip({"link", "add", "wdc", "type", "veth", "peer", "name", "wdd"}));
    ASSERT_TRUE(client_->set_up("wdc", true) && client_->set_up("wdd", true));
    // The watcher starts after wdc is up, so only the address change can trigger a new round. One
    // second is well over the 150 ms debounce that follows a notification.
    WatcherRun run(AddressWatcherOptions{}, client_);
    ASSERT_TRUE(client_->ip({"addr", "add", "169.254.3.3/16", "dev", "wdc"}));
    EXPECT_FALSE(run.next(1s));
}

TEST_F(WatchBed, QuietMachinePublishesNothingAndTheTaskEndsWithItsReceivers) {
    // Counts every enumeration, including the synchronous first one in start_address_watcher.
    std::atomic<int> rounds{0};
    AddressWatcherOptions options;
    // Quick polls stand in for minutes of quiet: many enumerations, all equal.
    options.poll_period = 100ms;
    // With no messages, each round is a 100 ms poll wait plus a 20 ms debounce, about 120 ms. Two
    // seconds then give about 16 rounds, so at least 8 leaves room for a slow machine.
    options.debounce = 20ms;
    options.enumerate = [&rounds] {
        ++rounds;
        return usable_interfaces();
    };
    // run is declared after rounds, so the watcher thread is joined before rounds is destroyed.
    WatcherRun run(options, client_);
    EXPECT_FALSE(run.next(2s));
    EXPECT_GE(rounds.load(), 8);
    EXPECT_TRUE(run.ends_after_dropping_receiver(2s));
}

// Two calls with the same name set the same fields, which lets the last test compare lists built
// separately.
NetInterface named(const std::string& name) {
    NetInterface i;
    i.name = name;
    i.label = name;
    i.up = true;
    i.medium = Medium::ethernet;
    i.addrs = {boost::asio::ip::make_address("10.0.0.1")};
    return i;
}

TEST(AddressWatcher, ReorderedListOrFailedRoundFollowsTheRules) {
    // Scripted enumerations: the first list, a failure (skipped), the same list, then the
    // same interfaces in the other order, and a changed link speed.
    auto x = named("x"), y = named("y");
    auto y_faster = y;
    y_faster.link_bps = 1'000'000;
    // The first call seeds the first list. Call 1 fails and is skipped, call 2 equals the
    // published list, call 3 differs only in order and is published, and call 4 is published. The
    // clamp then repeats call 4, which equals the published list.
    std::vector<Result<InterfaceList, IoError>> script = {InterfaceList{x, y}, IoError::from_errno(ENODATA),
                                                          InterfaceList{x, y}, InterfaceList{y, x},
                                                          InterfaceList{y_faster, x}};
    std::atomic<std::size_t> step{0};
    AddressWatcherOptions options;
    options.notifications = false;
    // Without the socket, each round is a single 20 ms fallback wait with no debounce.
    options.fallback_period = 20ms;
    options.enumerate = [&]() -> Result<InterfaceList, IoError> {
        const auto i = step.fetch_add(1);
        return script[std::min(i, script.size() - 1)];
    };
    WatcherRun run(options);
    EXPECT_EQ(run.first(), (InterfaceList{x, y}));
    EXPECT_EQ(run.next(2s), (InterfaceList{y, x}));
    // Publishing {y, x} needs calls 0 to 3 done, so step is at least 4.
    EXPECT_GE(step.load(), 4u);
    EXPECT_EQ(run.next(2s), (InterfaceList{y_faster, x}));
    // 200 ms is about ten fallback rounds, each enumerating an equal list.
    EXPECT_FALSE(run.next(200ms));  // the last list repeats: nothing more
    EXPECT_TRUE(run.ends_after_dropping_receiver(2s));
}

TEST(AddressWatcher, FailedFirstEnumerationPublishesAnEmptyList) {
    AddressWatcherOptions options;
    options.notifications = false;
    options.fallback_period = 20ms;
    std::atomic<int> calls{0};
    options.enumerate = [&]() -> Result<InterfaceList, IoError> {
        // Only the very first call fails, so the seed is empty and the first poll round publishes
        // {x}.
        if (calls++ == 0) return IoError::from_errno(ENODATA);
        return InterfaceList{named("x")};
    };
    WatcherRun run(options);
    EXPECT_TRUE(run.first().empty());
    EXPECT_EQ(run.next(2s), (InterfaceList{named("x")}));
}

}  // namespace
}  // namespace wendaro
