#include "platform/async/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>

namespace wendaro {

WaitList::~WaitList() { complete(take_all(), boost::asio::error::operation_aborted); }

void WaitList::add(const std::weak_ptr<void>& owner, std::mutex& mutex, boost::asio::any_io_executor executor,
                   Handler handler) {
    const std::uint64_t id = next_id_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([owner, &mutex, this, id](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto alive = owner.lock();
            if (!alive) return;
            Waiters taken;
            {
                std::lock_guard lock(mutex);
                taken = take_id(id);
            }
            complete(std::move(taken), boost::asio::error::operation_aborted);
        });
    }
    waiters_.emplace_back(id,
                          boost::asio::prefer(std::move(executor), boost::asio::execution::outstanding_work.tracked),
                          std::move(handler));
}

WaitList::Waiters WaitList::take_all() {
    Waiters out;
    out.swap(waiters_);
    return out;
}

WaitList::Waiters WaitList::take_one() {
    Waiters out;
    if (!waiters_.empty()) out.splice(out.end(), waiters_, waiters_.begin());
    return out;
}

WaitList::Waiters WaitList::take_id(std::uint64_t id) {
    Waiters out;
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it != waiters_.end()) out.splice(out.end(), waiters_, it);
    return out;
}

void WaitList::complete(Waiter waiter, boost::system::error_code ec) {
    // The waiter's hold on the runtime travels with the posted handler and ends there, on the
    // runtime's own thread: once the handler can run, the completing thread (the disk writer's,
    // say) touches the runtime no more, so the runtime may end as soon as the handler ran.
    auto target = boost::asio::prefer(waiter.executor, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [work = std::move(waiter.executor), handler = std::move(waiter.handler), ec]() mutable {
        // The slot belongs to the waiting operation; detach our handler before it completes.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec);
    });
}

void WaitList::complete(Waiters waiters, boost::system::error_code ec) {
    for (auto& w : waiters) complete(std::move(w), ec);
}

}  // namespace wendaro
