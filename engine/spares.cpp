/*
 * Keeps connections opened ahead per route binding and hands them to workers. Each Opening guard
 * raises its route's opening count when built and, through finished, lowers it once, adding the
 * connection it got, if any, to open_ and waking waiters on that route's Notify. take_waiting
 * loops between take and that Notify until a connection appears or the route has nothing left
 * being opened. close stops later connections from being kept.
 */
#include "engine/spares.hpp"

#include <utility>

namespace wendaro {

ConnectionSlot SparePool::take(const std::optional<BindTarget>& binding) {
    for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].binding == binding) {
            ConnectionSlot c = std::move(open_[i].connection);
            // Moves the last entry into the taken slot instead of erasing, so open_ does not keep
            // its order.
            if (i + 1 != open_.size()) open_[i] = std::move(open_.back());
            open_.pop_back();
            return c;
        }
    }
    return nullptr;
}

boost::asio::awaitable<ConnectionSlot> SparePool::take_waiting(std::optional<BindTarget> binding) {
    for (;;) {
        if (ConnectionSlot c = take(binding)) co_return c;
        // When nothing is being opened over this binding nothing can arrive, so waiting would
        // never end.
        if (opening(binding) == 0) co_return nullptr;
        Route& r = route(binding);
        ++r.waiting;
        // The route entry may move while this waits; the Notify it owns does not.
        Notify* changed = r.changed.get();
        co_await changed->notified();
        --route(binding).waiting;
        // A cancelled wait ends here too: the caller's next wait ends at once.
        if (auto state = co_await boost::asio::this_coro::cancellation_state;
            state.cancelled() != boost::asio::cancellation_type::none)
            co_return take(binding);
    }
}

void SparePool::add(SpareConnection spare) {
    if (closed_ || !spare.connection) return;
    open_.push_back(std::move(spare));
}

std::size_t SparePool::opening(const std::optional<BindTarget>& binding) const {
    for (const Route& r : routes_)
        if (r.binding == binding) return r.opening;
    return 0;
}

void SparePool::close() {
    closed_ = true;
    open_.clear();
}

// Creates the entry on first use, whereas opening() only reads and answers 0 for an unknown
// binding.
SparePool::Route& SparePool::route(const std::optional<BindTarget>& binding) {
    for (Route& r : routes_)
        if (r.binding == binding) return r;
    routes_.push_back(Route{binding});
    return routes_.back();
}

void SparePool::finished(const std::optional<BindTarget>& binding, ConnectionSlot connection) {
    Route& r = route(binding);
    if (r.opening > 0) --r.opening;
    const bool opened = connection != nullptr;
    // add drops a null connection and, after close, any connection, so a failed or late opening
    // only updates the counts.
    add(SpareConnection{std::move(connection), binding});
    // An open connection wakes one waiter; the last one's end wakes them all, since what they
    // wait for will not come.
    if (r.opening == 0) {
        for (std::size_t i = 0; i < r.waiting; ++i) r.changed->notify_one();
    } else if (opened && r.waiting > 0) {
        r.changed->notify_one();
    }
}

SparePool::Opening::Opening(std::shared_ptr<SparePool> pool, std::optional<BindTarget> binding)
    : pool_(std::move(pool)), binding_(std::move(binding)) {
    ++pool_->route(binding_).opening;
}

// A guard destroyed without finish, as when connect_ahead throws or open_spare's frame is
// destroyed mid-await, reports a failure so the count drops and waiters are not left waiting.
SparePool::Opening::~Opening() {
    if (!done_) pool_->finished(binding_, nullptr);
}

void SparePool::Opening::finish(ConnectionSlot connection) {
    // Only the first finish counts; later calls and the destructor do nothing.
    if (done_) return;
    done_ = true;
    pool_->finished(binding_, std::move(connection));
}

boost::asio::awaitable<void> open_spare(std::shared_ptr<SparePool> pool, std::optional<BindTarget> binding, Url link,
                                        ClientConfig config) {
    SparePool::Opening opening(pool, binding);
    auto opened = co_await connect_ahead(binding, std::move(link), std::move(config));
    opening.finish(opened ? std::move(*opened) : nullptr);
}

}  // namespace wendaro
