/*
 * SystemClock reads std::chrono::steady_clock and sleeps on an Asio steady_timer, while
 * ManualClock keeps its time, registered deadlines and parked sleepers in one shared State behind
 * a single mutex. A ManualClock sleep records its deadline in the multiset, parks on the WaitList
 * and rechecks its own deadline after each wake. set() wakes every sleeper, so any sleeper not yet
 * due parks again. Each coroutine frame holds its own copy of the State pointer.
 */
#include "platform/async/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendaro {

namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep_until(Instant deadline) const override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(deadline);
        // as_tuple delivers a timer error, such as operation_aborted on cancellation, as a value
        // instead of throwing, so a cancelled sleep just returns.
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
};

}  // namespace

const Clock& system_clock() {
    // A function-local static is built once, even when first called from several threads at once.
    static const SystemClock clock;
    return clock;
}

// The default start is 1000 hours past a default-constructed Instant.
ManualClock::ManualClock() : ManualClock(Instant{} + std::chrono::hours(1000)) {}

ManualClock::ManualClock(Instant start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() {
    WaitList::Waiters waiting;
    {
        std::lock_guard lock(state_->mutex);
        waiting = state_->sleepers.take_all();
    }
    // Sleepers still parked get operation_aborted instead of a normal wake.
    WaitList::complete(std::move(waiting), boost::asio::error::operation_aborted);
}

Instant ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(Instant deadline) const {
    auto state = state_;
    std::multiset<Instant>::iterator entry;
    {
        std::lock_guard lock(state->mutex);
        // A deadline already reached returns without registering, so sleepers() never counts it.
        if (state->now >= deadline) co_return;
        entry = state->deadlines.insert(deadline);
    }
    // The guard erases exactly this entry by iterator, so equal deadlines of other sleepers stay.
    // It runs on every exit, including a frame destroyed while parked.
    struct Unregister {
        State& s;
        std::multiset<Instant>::iterator it;
        ~Unregister() {
            std::lock_guard lock(s.mutex);
            s.deadlines.erase(it);
        }
    } unregister{*state, entry};
    for (;;) {
        // Example: sleepers due at +10s and +20s, advance(15s): both are woken, and the +20s one
        // finds its deadline unmet and parks again.
        const bool woken = co_await park(state, state->mutex, state->sleepers, [&] { return state->now >= deadline; });
        if (!woken) co_return;
        std::lock_guard lock(state->mutex);
        if (state->now >= deadline) co_return;
    }
}

// A zero or negative d leaves time unchanged, because set() ignores any t not after now.
void ManualClock::advance(Duration d) { set(now() + d); }

void ManualClock::set(Instant t) {
    WaitList::Waiters woken;
    {
        std::lock_guard lock(state_->mutex);
        // An equal t is ignored too, and wakes nobody.
        if (t <= state_->now) return;
        state_->now = t;
        woken = state_->sleepers.take_all();
    }
    WaitList::complete(std::move(woken));
}

std::optional<Instant> ManualClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    if (state_->deadlines.empty()) return std::nullopt;
    return *state_->deadlines.begin();
}

// Counts registered deadlines, not parked waiters.
std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadlines.size();
}

std::vector<Instant> ManualClock::deadlines() const {
    std::lock_guard lock(state_->mutex);
    return {state_->deadlines.begin(), state_->deadlines.end()};
}

}  // namespace wendaro
