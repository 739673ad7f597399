// Round-trip times for the namespace bed without a delaying queueing discipline: packets
// matched by a netfilter rule are queued to user space (NFQUEUE) and let through only once
// they have waited their queue's delay. One thread holds every queue; each queue keeps its
// packets in arrival order and lets the due ones go with one batch verdict.
//
// Threads: made on the test thread; the holding thread is started inside the namespace whose
// packets it holds (its netlink sockets belong there) and stopped by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wendaro::test {

class NetNamespace;

class DelayHolder {
public:
    struct Queue {
        std::uint16_t number = 0;
        std::chrono::microseconds delay{0};
    };
    // Binds the queues inside `ns` and starts holding. A failure is reported as a test
    // failure and leaves ok() false; packets sent to an unbound queue are dropped.
    DelayHolder(const NetNamespace& ns, std::vector<Queue> queues);
    ~DelayHolder();
    DelayHolder(const DelayHolder&) = delete;
    DelayHolder& operator=(const DelayHolder&) = delete;

    bool ok() const;
    // Packets held so far, over all queues.
    std::uint64_t held() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace wendaro::test
