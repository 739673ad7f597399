#include "platform/os/thread.hpp"

#include <memory>
#include <utility>

namespace wendaro {
namespace {

struct Start {
    std::function<void()> body;
    std::string name;
};

// Named from inside too, before the body runs, so that the body already runs under its name.
void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    pthread_setname_np(pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

OsThread::OsThread(OsThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = other.thread_;
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

Result<OsThread, IoError> OsThread::start(std::function<void()> body, std::size_t stack_bytes,
                                          const std::string& name) {
    const std::string shown = name.substr(0, 15);
    auto owned = std::make_unique<Start>(Start{std::move(body), shown});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    OsThread t;
    const int rc = pthread_create(&t.thread_, &attr, &thread_main, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return IoError::from_errno(rc);
    owned.release();  // the thread owns it now
    t.running_ = true;
    // And from here, so that it has its name once start returns.
    pthread_setname_np(t.thread_, shown.c_str());
    return t;
}

void OsThread::join() {
    if (!running_) return;
    running_ = false;
    if (pthread_equal(thread_, pthread_self())) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

}  // namespace wendaro
