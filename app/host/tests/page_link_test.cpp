// The page link against a toolkit of its own: a UI loop that the test turns by hand on a
// manual clock, and a page that records what it is handed and returns when the test says.
#include "app/host/page_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace wendaro {
namespace {

using namespace std::chrono_literals;
using Job = std::function<void()>;

// Stands in for the toolkit: posted jobs wait until turn(), timers fire against the ManualClock,
// each page call is recorded with its time and its completion held until page_returns(), and the
// folder picker keeps its callback until answer_picker().
class FakeToolkit final : public PageBackend {
public:
    // One call into the page: the clock's time when it was made and the JSON batch it carried.
    struct Call {
        Instant at;
        std::string batch;
    };

    explicit FakeToolkit(const ManualClock& clock) : clock_(clock) {}

    void post(Job job) override {
        // The posted queue alone is locked; post_after, call_page and pick_folder touch their
        // members without a lock, so they must be called on the thread that turns the loop.
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(job));
    }
    void post_after(std::chrono::milliseconds delay, Job job) override {
        // Each requested delay is kept, so a test can check how long the link chose to wait.
        delays.push_back(delay);
        timers_.push_back({clock_.now() + delay, std::move(job)});
    }
    void call_page(std::string batch, Job taken) override {
        // The batch is stamped with the clock's time, and `taken` is held until the test lets the
        // page return; until then the page counts as inside this call.
        calls.push_back({clock_.now(), std::move(batch)});
        inside_page_.push_back(std::move(taken));
    }
    void pick_folder(std::string start, std::function<void(std::optional<std::string>)> picked) override {
        picker_starts.push_back(std::move(start));
        picker_ = std::move(picked);
    }

    // One turn of the UI loop at the clock's time: the posted jobs, then the timers due.
    void turn() {
        // Runs jobs until the queue is empty, including any the jobs post themselves; the lock is
        // released before each job runs, so a job may post again without deadlocking.
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) break;
                job = std::move(posted_.front());
                posted_.pop_front();
            }
            job();
        }
        // The timer list is moved out first, so timers set by the jobs run here land in the fresh
        // list and wait for a later turn instead of changing the list being walked.
        auto due = std::move(timers_);
        timers_.clear();
        for (auto& [at, job] : due) {
            // A timer due exactly now fires: one set for 30ms fires on the first turn after the
            // clock has moved 30ms.
            if (at <= clock_.now()) job();
            else timers_.push_back({at, std::move(job)});
        }
    }
    // The page returns from the oldest call it is in; false when it is in none.
    bool page_returns() {
        if (inside_page_.empty()) return false;
        Job taken = std::move(inside_page_.front());
        inside_page_.pop_front();
        taken();
        return true;
    }
    void restart_page() override { ++restarts; }
    // The callback is cleared before it runs, so each picker request is answered once, and a
    // request made from inside the callback is kept.
    void answer_picker(std::optional<std::string> folder) { std::exchange(picker_, nullptr)(std::move(folder)); }

    // What the link did, for the tests to check: page calls in order, timer delays, the picker's
    // starting folders and the number of page restarts.
    std::vector<Call> calls;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::string> picker_starts;
    int restarts = 0;

private:
    const ManualClock& clock_;
    std::mutex mutex_;
    std::deque<Job> posted_;
    std::vector<std::pair<Instant, Job>> timers_;
    std::deque<Job> inside_page_;
    std::function<void(std::optional<std::string>)> picker_;
};

// Collects answers by reply channel: each call gets a slot, in the order the calls were made, that
// stays empty until the link sends its envelope.
class Replies {
public:
    class One final : public PageReply {
    public:
        One(Replies& replies, std::size_t index) : replies_(replies), index_(index) {}
        // The slot is found by index rather than held by reference, because later next() calls
        // grow sent_ and may move its elements.
        void send(const std::string& envelope) override { replies_.sent_[index_] = envelope; }

    private:
        Replies& replies_;
        std::size_t index_;
    };

    // A reply channel whose answer lands at the next index (empty until sent).
    std::unique_ptr<PageReply> next() {
        sent_.emplace_back();
        return std::make_unique<One>(*this, sent_.size() - 1);
    }
    const std::vector<std::string>& sent() const { return sent_; }

private:
    std::vector<std::string> sent_;
};

// The payloads of a batch of events whose payloads are numbers.
std::vector<std::uint64_t> numbers(const std::string& batch) {
    std::vector<std::uint64_t> out;
    // Each event in a batch is a [name, payload] pair; element 1, the payload, is read as an
    // unsigned number.
    auto parsed = json::parse(batch);
    EXPECT_TRUE(parsed) << batch;
    if (parsed)
        for (const auto& event : parsed->elements) out.push_back(event.elements[1].unsigned_integer);
    return out;
}

class PageLinkTest : public ::testing::Test {
protected:
    // Serve records each path and answers the same 200 page; echo returns its arguments, fail
    // refuses, and any other name is unknown, which the link reports as not found.
    PageLinkTest() {
        link_.set_callbacks({
            .serve =
                [this](std::string_view path) {
                    served_.emplace_back(path);
                    return ServedFile{200, "text/html; charset=utf-8", "page", ""};
                },
            .command = [](std::string_view name, const json::Value& args) -> std::optional<CommandAnswer> {
                if (name == "echo") return CommandAnswer{true, json::Writer().value(args).take()};
                if (name == "fail") return CommandAnswer{false, "it \"failed\""};
                return std::nullopt;
            },
        });
    }

    // Every message takes the next reply slot, so sent() lines up with the messages in the order
    // they were sent.
    void message(std::string_view text) { link_.take_message(text, replies_.next()); }
    void listen(std::string_view event) {
        message(R"({"cmd":"host:listen","args":{"event":")" + std::string(event) + R"("}})");
    }
    // Turns the loop every millisecond for `span`, the page returning at once from each call.
    void run_for(Duration span) {
        for (Duration t{}; t < span; t += 1ms) {
            // Each step turns the loop, lets the page return from every call it is in (a return
            // may start the next call), then moves the clock one millisecond.
            toolkit_.turn();
            while (toolkit_.page_returns()) {}
            clock_.advance(1ms);
        }
    }

    ManualClock clock_;
    FakeToolkit toolkit_{clock_};
    PageLink link_{toolkit_, clock_};
    Replies replies_;
    std::vector<std::string> served_;
};

TEST_F(PageLinkTest, CallsAreAnsweredWithEnvelopes) {
    link_.serve_calls();
    // Absent or null arguments reach echo as an empty object; listen answers a new id each time, 1
    // then 2; host:frames_stalled answers null and restarts the page once.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"cmd":"echo","args":{"a":[1,"two"]}})", R"({"ok":{"a":[1,"two"]}})"},
        {R"({"cmd":"echo"})", R"({"ok":{}})"},
        {R"({"cmd":"echo","args":null})", R"({"ok":{}})"},
        {R"({"cmd":"fail","args":{}})", R"({"err":"it \"failed\""})"},
        {R"({"cmd":"List","args":{}})", R"({"err":"Command List not found"})"},
        {R"({"cmd":"host:exit"})", R"({"err":"host command host:exit is not allowed"})"},
        {R"({"cmd":"host:listen","args":{"event":7}})",
         R"({"err":"invalid args `event` for command `listen`: expected a string"})"},
        {R"({"cmd":"host:listen","args":{"event":"wendaro://item"}})", R"({"ok":1})"},
        {R"({"cmd":"host:listen","args":{"event":"wendaro://item"}})", R"({"ok":2})"},
        {R"({"cmd":"host:frames_stalled"})", R"({"ok":null})"},
        {R"({"cmd":"host:shown"})", R"({"ok":null})"},
        {R"({"cmd":7})", R"({"err":"the call is not a {cmd, args} object"})"},
        {R"(["echo"])", R"({"err":"the call is not a {cmd, args} object"})"},
        {"not json", R"({"err":"the call is not a {cmd, args} object"})"},
    };
    for (const auto& [text, envelope] : cases) {
        message(text);
        EXPECT_EQ(replies_.sent().back(), envelope) << text;
    }
    EXPECT_EQ(toolkit_.restarts, 1) << "a stalled page is started anew";
}

// Before serve_calls, application commands get an empty slot while host: commands are answered at
// once; serving then answers the waiting ones in the order they came.
TEST_F(PageLinkTest, ApplicationCallsWaitForServingAndKeepTheirOrder) {
    message(R"({"cmd":"echo","args":{"n":1}})");
    message(R"({"cmd":"nothing"})");
    listen("wendaro://item");  // the host's own calls are answered at once
    message(R"({"cmd":"echo","args":{"n":2}})");
    EXPECT_EQ(replies_.sent(), (std::vector<std::string>{"", "", R"({"ok":1})", ""}));
    link_.serve_calls();
    EXPECT_EQ(replies_.sent(), (std::vector<std::string>{R"({"ok":{"n":1}})", R"({"err":"Command nothing not found"})",
                                                         R"({"ok":1})", R"({"ok":{"n":2}})"}));
}

// A null or missing defaultPath starts the picker at the empty path; a chosen name that is not
// valid UTF-8 is refused with an error instead of being sent.
TEST_F(PageLinkTest, TheFolderPickerAnswersThePathOrNull) {
    message(R"({"cmd":"host:pick_folder","args":{"defaultPath":"/home/u/Downloads"}})");
    toolkit_.answer_picker("/home/u/Films \"new\"");
    message(R"({"cmd":"host:pick_folder","args":{"defaultPath":null}})");
    toolkit_.answer_picker(std::nullopt);
    message(R"({"cmd":"host:pick_folder"})");
    toolkit_.answer_picker("/home/u/\xff");
    EXPECT_EQ(toolkit_.picker_starts, (std::vector<std::string>{"/home/u/Downloads", "", ""}));
    EXPECT_EQ(replies_.sent(), (std::vector<std::string>{R"({"ok":"/home/u/Films \"new\""})", R"({"ok":null})",
                                                         R"({"err":"the chosen folder's name is not valid UTF-8"})"}));
}

TEST_F(PageLinkTest, OnlyThePagesOriginIsServed) {
    EXPECT_EQ(link_.file("wendaro://app/index.html", "/index.html").status, 200u);
    EXPECT_EQ(link_.file("wendaro://app/", "").status, 200u);
    for (std::string_view uri : {"wendaro://other/index.html", "wendaro:/app/index.html", "http://app/index.html"}) {
        const ServedFile file = link_.file(uri, "/index.html");
        EXPECT_EQ(file.status, 404u) << uri;
        EXPECT_TRUE(file.body.empty());
    }
    EXPECT_EQ(served_, (std::vector<std::string>{"/index.html", "/"}));
}

TEST_F(PageLinkTest, EventsGoAtOnceAfterAQuietSpellAndOnlyForSubscribedNames) {
    auto events = link_.events();
    listen("wendaro://item");
    listen("wendaro://removed");
    events->emit("wendaro://item", R"({"id":1})");
    events->emit("wendaro://settings", "{}");
    events->emit("wendaro://removed", "1");
    toolkit_.turn();
    ASSERT_EQ(toolkit_.calls.size(), 1u);
    EXPECT_EQ(toolkit_.calls[0].batch, R"([["wendaro://item",{"id":1}],["wendaro://removed",1]])");
    EXPECT_EQ(toolkit_.calls[0].at, clock_.now());

    // A new document has subscribed to nothing; a page that is gone gets nothing at all.
    run_for(100ms);
    // A new document drops the old subscriptions: "2" finds no listener, and only "3", emitted
    // after the new listen, arrives.
    link_.page_loading();
    events->emit("wendaro://item", "2");
    listen("wendaro://removed");
    events->emit("wendaro://removed", "3");
    run_for(100ms);
    ASSERT_EQ(toolkit_.calls.size(), 2u);
    EXPECT_EQ(toolkit_.calls[1].batch, R"([["wendaro://removed",3]])");
    // After page_gone even a subscribed name sends nothing.
    link_.page_gone();
    events->emit("wendaro://removed", "4");
    run_for(100ms);
    EXPECT_EQ(toolkit_.calls.size(), 2u);
}

// The gap is counted from the start of the last call: the page returns 10ms in, so the timer waits
// the remaining 30ms, and the next call comes 40ms after the first, which the check below equates
// with EVENT_CALL_GAP.
TEST_F(PageLinkTest, EventsWaitForThePageAndForTheGapAfterTheLastCall) {
    auto events = link_.events();
    listen("e");
    events->emit("e", "1");
    toolkit_.turn();
    ASSERT_EQ(toolkit_.calls.size(), 1u);
    const Instant first = clock_.now();

    // While the page is inside a call, nothing more goes in, however long it takes.
    clock_.advance(10ms);
    events->emit("e", "2");
    events->emit("e", "3");
    toolkit_.turn();
    EXPECT_EQ(toolkit_.calls.size(), 1u);
    // Back within the gap: the rest waits for its end, then goes in one call.
    ASSERT_TRUE(toolkit_.page_returns());
    EXPECT_EQ(toolkit_.delays, (std::vector<std::chrono::milliseconds>{30ms}));
    clock_.advance(29ms);
    toolkit_.turn();
    EXPECT_EQ(toolkit_.calls.size(), 1u);
    clock_.advance(1ms);
    toolkit_.turn();
    ASSERT_EQ(toolkit_.calls.size(), 2u);
    EXPECT_EQ(toolkit_.calls[1].batch, R"([["e",2],["e",3]])");
    EXPECT_EQ(toolkit_.calls[1].at - first, EVENT_CALL_GAP);

    // A page slower than the gap gets the next batch as soon as it returns.
    events->emit("e", "4");
    clock_.advance(100ms);
    toolkit_.turn();
    // The page is still inside the second call; its return runs that call's completion, which
    // starts the third call at once because the gap is long past, with no turn between.
    ASSERT_TRUE(toolkit_.page_returns());
    ASSERT_EQ(toolkit_.calls.size(), 3u);
    EXPECT_EQ(toolkit_.calls[2].at, clock_.now());
}

TEST_F(PageLinkTest, ASteadyStreamGoesInAFewCallsASecondInOrder) {
    auto events = link_.events();
    listen("e");
    int sent = 0;
    for (int ms = 0; ms < 1000; ++ms) {
        if (ms % 2 == 0) events->emit("e", std::to_string(sent++));
        run_for(1ms);
    }
    // The extra 100ms lets the last batch, held back by the gap, go out.
    run_for(100ms);

    std::vector<std::uint64_t> received;
    for (std::size_t i = 0; i < toolkit_.calls.size(); ++i) {
        for (auto n : numbers(toolkit_.calls[i].batch)) received.push_back(n);
        if (i > 0) {
            EXPECT_GE(toolkit_.calls[i].at - toolkit_.calls[i - 1].at, EVENT_CALL_GAP) << i;
        }
    }
    ASSERT_EQ(received.size(), 500u);
    for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i);
    // One event every 2ms for a second makes 500; with calls at least EVENT_CALL_GAP apart (40ms
    // by the gap test) there are at most 1000ms / 40ms + 2, that is 27, calls, and every event
    // arrives once and in order.
    EXPECT_LE(toolkit_.calls.size(), 1000ms / EVENT_CALL_GAP + 2);
}

TEST_F(PageLinkTest, ABurstGoesInBoundedBatches) {
    auto events = link_.events();
    listen("e");
    // All 2,500 events are queued before the first turn, so they leave in batches capped at
    // EVENT_BATCH_LIMIT; the expected sizes make that limit 1,000, and three calls a gap apart fit
    // within 200ms.
    for (int i = 0; i < 2500; ++i) events->emit("e", std::to_string(i));
    run_for(200ms);
    std::vector<std::size_t> sizes;
    for (const auto& call : toolkit_.calls) sizes.push_back(numbers(call.batch).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{EVENT_BATCH_LIMIT, EVENT_BATCH_LIMIT, 500}));
}

TEST_F(PageLinkTest, EventsFromManyThreadsArriveEachInItsThreadsOrder) {
    auto events = link_.events();
    listen("e");
    // Thread t emits t*2000 up to t*2000+1999, so n / each names the thread and n % each its
    // position, which must rise within each thread's own sequence.
    constexpr int threads = 4, each = 2000;
    std::atomic<int> finished = 0;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t)
        emitters.emplace_back([&events, &finished, t] {
            for (int i = 0; i < each; ++i) events->emit("e", std::to_string(t * each + i));
            ++finished;
        });
    std::vector<int> last(threads, -1);
    std::size_t read = 0, received = 0;
    // The UI loop turns while the threads emit, and for a while after the last has finished.
    for (int after = 0; received < threads * each && after < 1000; after += finished == threads) {
        run_for(1ms);
        for (; read < toolkit_.calls.size(); ++read) {
            for (auto number : numbers(toolkit_.calls[read].batch)) {
                const int n = static_cast<int>(number);
                EXPECT_GT(n % each, last[n / each]);
                last[n / each] = n % each;
                ++received;
            }
        }
    }
    for (auto& e : emitters) e.join();
    EXPECT_EQ(received, std::size_t{threads * each});
}

}  // namespace
}  // namespace wendaro
