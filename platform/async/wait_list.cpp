#include "platform/async/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace wendaro {

namespace wait_list_detail {

// The waits parked by coroutines of one execution context, so that its shutdown can destroy
// them: each is known by the weak owner of its list, the list's mutex and the list, and its id
// there. Waiters hold the record, so one completed after the context is gone still finds it.
struct Parked {
    struct Entry {
        std::weak_ptr<void> owner;
        std::mutex* mutex = nullptr;
        WaitList* list = nullptr;
        std::uint64_t id = 0;
    };

    std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> entries;
    std::uint64_t next_key = 1;

    std::uint64_t add(Entry entry) {
        std::lock_guard lock(mutex);
        const std::uint64_t key = next_key++;
        entries.emplace(key, std::move(entry));
        return key;
    }
    void forget(std::uint64_t key) {
        std::lock_guard lock(mutex);
        entries.erase(key);
    }
    std::optional<Entry> take_any() {
        std::lock_guard lock(mutex);
        if (entries.empty()) return std::nullopt;
        auto node = entries.extract(entries.begin());
        return std::move(node.mapped());
    }
};

class ParkedWaitsService final : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaitsService;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaitsService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    const std::shared_ptr<Parked>& parked() const { return parked_; }

private:
    // Runs once the context's threads have ended. A destroyed frame may end owners whose lists
    // complete their own waiters (posted to the context, destroyed with its queue) or destroy
    // frames in turn: the waits are therefore taken one at a time.
    void shutdown() override {
        while (auto entry = parked_->take_any()) {
            auto alive = entry->owner.lock();
            if (!alive) continue;
            WaitList::Waiters taken;
            {
                std::lock_guard lock(*entry->mutex);
                taken = entry->list->take_id(entry->id);
            }
            taken.clear();
        }
    }

    std::shared_ptr<Parked> parked_ = std::make_shared<Parked>();
};

}  // namespace wait_list_detail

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
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto parked = boost::asio::use_service<wait_list_detail::ParkedWaitsService>(context).parked();
    auto& waiter = waiters_.emplace_back(
        id, boost::asio::prefer(std::move(executor), boost::asio::execution::outstanding_work.tracked),
        std::move(handler));
    waiter.parked_key = parked->add({owner, &mutex, this, id});
    waiter.parked = std::move(parked);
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
    if (waiter.parked) waiter.parked->forget(waiter.parked_key);
    // The waiter's hold on the runtime ends only once the post has returned: Asio may still
    // wake one of the runtime's threads after the handler became runnable, so a completing
    // thread (the disk writer's, say) that let go of the runtime earlier could touch it while
    // it is being destroyed. A runtime whose run() returned for want of work is left alone.
    const auto work = std::move(waiter.executor);
    boost::asio::post(boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked),
                      [handler = std::move(waiter.handler), ec]() mutable {
                          // The slot belongs to the waiting operation; detach our handler before it
                          // completes.
                          boost::asio::get_associated_cancellation_slot(handler).clear();
                          std::move(handler)(ec);
                      });
}

void WaitList::complete(Waiters waiters, boost::system::error_code ec) {
    for (auto& w : waiters) complete(std::move(w), ec);
}

}  // namespace wendaro
