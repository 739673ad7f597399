/*
 * Holds packets that netfilter queues to user space and accepts each one once its queue's delay
 * has passed. The constructor opens one netlink socket per queue within the namespace and binds it
 * with an acknowledged config request, then starts a thread that runs loop. loop polls every queue
 * socket plus an eventfd. take records each packet's id with its due time and counts it in `held`.
 * release sends one batch accept verdict per queue for the ids now due. The poll timeout is the
 * earliest due time over all queues. State's destructor writes the eventfd to end loop, joins,
 * then closes the sockets.
 */
#include "tests/support/delay_holder.hpp"

#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace wendaro::test {
namespace {

using Clock = std::chrono::steady_clock;

// One netlink message of the queue subsystem being built: header, nfgenmsg, attributes.
struct Message {
    // attr writes with no size check, so every message built here must fit in 256 bytes. bind's
    // config, with three small attributes, is the largest.
    alignas(nlmsghdr) char bytes[256] = {};
    nlmsghdr* head() { return reinterpret_cast<nlmsghdr*>(bytes); }

    Message(std::uint16_t type, std::uint16_t flags, std::uint16_t queue) {
        head()->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
        // The high byte names the queue subsystem and the low byte the message type within it.
        head()->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
        head()->nlmsg_flags = flags;
        auto* g = reinterpret_cast<nfgenmsg*>(NLMSG_DATA(head()));
        g->nfgen_family = AF_UNSPEC;
        g->version = NFNETLINK_V0;
        // The queue number goes in network byte order.
        g->res_id = htons(queue);
    }
    void attr(std::uint16_t type, const void* data, std::size_t size) {
        // Each attribute starts at the aligned end of the message so far. A 4-byte value makes
        // nla_len 8 and grows nlmsg_len by 8.
        auto* a = reinterpret_cast<nlattr*>(bytes + NLMSG_ALIGN(head()->nlmsg_len));
        a->nla_type = type;
        a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, data, size);
        head()->nlmsg_len = NLMSG_ALIGN(head()->nlmsg_len) + NLA_ALIGN(a->nla_len);
    }
};

bool send_message(int fd, Message& m) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A zero nl_pid addresses the kernel. The result is true only when the whole message was sent.
    return ::sendto(fd, m.bytes, m.head()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(m.head()->nlmsg_len);
}

// Waits for the kernel's answer to a request sent with NLM_F_ACK: its error code (0: done).
int read_ack(int fd) {
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        // Interrupted reads are retried; other receive errors come back as their positive errno.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        int n = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            // The error message carries a negative errno, or 0 for success, so negating it gives 0
            // for done. Messages of other types are skipped, and reading goes on until the error
            // message arrives.
            if (h->nlmsg_type == NLMSG_ERROR) return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

struct Held {
    Clock::time_point due;
    std::uint32_t id;
};

struct QueueState {
    std::uint16_t number;
    Clock::duration delay;
    int fd = -1;
    std::deque<Held> held;
};

}  // namespace

// Shared with the holding thread. Only `held` is atomic: the test thread reads it while loop adds
// to it. The queues, fds and `ok` are set before the thread starts.
struct DelayHolder::State {
    std::vector<QueueState> queues;
    int stop_fd = -1;
    bool ok = false;
    std::atomic<std::uint64_t> held{0};
    std::jthread thread;

    ~State() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        for (auto& q : queues)
            if (q.fd >= 0) ::close(q.fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // One socket per queue, bound to it, copying no packet bytes (only the id is needed).
    bool bind(QueueState& q) {
        q.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (q.fd < 0) return false;
        // 16 MiB of receive buffer. SO_RCVBUFFORCE needs privilege, and its result is ignored.
        // NETLINK_NO_ENOBUFS keeps an overflow from being reported as a receive error.
        const int big = 16 << 20;
        ::setsockopt(q.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        const int on = 1;
        ::setsockopt(q.fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // A zero nl_pid lets the kernel choose the socket's port id.
        if (::bind(q.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;

        Message m(NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, q.number);
        nfqnl_msg_config_cmd cmd{};
        cmd.command = NFQNL_CFG_CMD_BIND;
        // The queue is bound for IPv4 packets.
        cmd.pf = htons(AF_INET);
        m.attr(NFQA_CFG_CMD, &cmd, sizeof cmd);
        nfqnl_msg_config_params params{};
        params.copy_range = htonl(0);
        // Metadata-only copy mode with a zero copy range, so packet messages carry the id but no
        // payload.
        params.copy_mode = NFQNL_COPY_META;
        m.attr(NFQA_CFG_PARAMS, &params, sizeof params);
        const std::uint32_t maxlen = htonl(1u << 16);
        // The kernel holds up to 65536 packets in this queue.
        m.attr(NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
        if (!send_message(q.fd, m)) return false;
        const int err = read_ack(q.fd);
        if (err != 0) ADD_FAILURE() << "binding queue " << q.number << ": " << std::strerror(err);
        return err == 0;
    }

    void take(QueueState& q) {
        // 64 KiB, kept off the stack; take runs only on the holding thread, so a thread_local
        // buffer is not shared.
        alignas(nlmsghdr) static thread_local char buf[1 << 16];
        for (;;) {
            // Non-blocking, so the loop drains every pending message and returns on EAGAIN.
            const ssize_t got = ::recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) return;  // EAGAIN, or ENOBUFS (the lost packets were dropped by the kernel)
            // One time per receive: packets read together get the same due time.
            const auto now = Clock::now();
            int n = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
                // Only packet messages carry ids; any other message is skipped.
                if (h->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
                // Attributes begin after the aligned nfgenmsg, and `left` counts the bytes
                // remaining for them.
                auto* a = reinterpret_cast<nlattr*>(static_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg)));
                int left =
                    static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg))));
                // A short or oversized attribute ends the walk over this message.
                while (left >= static_cast<int>(NLA_HDRLEN) && a->nla_len >= NLA_HDRLEN && a->nla_len <= left) {
                    if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
                        nfqnl_msg_packet_hdr ph;
                        std::memcpy(&ph, reinterpret_cast<char*>(a) + NLA_HDRLEN, sizeof ph);
                        // All packets of a queue wait the same delay, so due times grow in arrival
                        // order. release depends on this.
                        q.held.push_back({now + q.delay, ntohl(ph.packet_id)});
                        held.fetch_add(1, std::memory_order_relaxed);
                        break;
                    }
                    left -= NLA_ALIGN(a->nla_len);
                    a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + NLA_ALIGN(a->nla_len));
                }
            }
        }
    }

    // Lets every due packet of the queue go: ids grow in arrival order, so one batch verdict
    // for the last due id covers them all.
    void release(QueueState& q, Clock::time_point now) {
        std::optional<std::uint32_t> last;
        // Due packets sit at the front, so the walk stops at the first one not yet due.
        while (!q.held.empty() && q.held.front().due <= now) {
            last = q.held.front().id;
            q.held.pop_front();
        }
        if (!last) return;
        // Sent without NLM_F_ACK, so no answer is read back.
        Message m(NFQNL_MSG_VERDICT_BATCH, NLM_F_REQUEST, q.number);
        nfqnl_msg_verdict_hdr v{};
        v.verdict = htonl(NF_ACCEPT);
        v.id = htonl(*last);
        m.attr(NFQA_VERDICT_HDR, &v, sizeof v);
        send_message(q.fd, m);
    }

    void loop() {
        std::vector<pollfd> fds;
        // fds[i] matches queues[i], with the stop descriptor last.
        for (auto& q : queues) fds.push_back({q.fd, POLLIN, 0});
        fds.push_back({stop_fd, POLLIN, 0});
        for (;;) {
            auto now = Clock::now();
            std::optional<Clock::time_point> next;
            for (auto& q : queues)
                if (!q.held.empty() && (!next || q.held.front().due < *next)) next = q.held.front().due;
            timespec wait{};
            timespec* timeout = nullptr;
            if (next) {
                // An overdue packet gives a zero wait, so ppoll returns at once. Due 1.5 ms ahead
                // gives tv_sec 0, tv_nsec 1,500,000. With nothing held the timeout stays null and
                // the wait lasts until a socket or the stop descriptor is ready.
                const auto ns = std::max<std::int64_t>(0, std::chrono::nanoseconds(*next - now).count());
                wait.tv_sec = ns / 1'000'000'000;
                wait.tv_nsec = ns % 1'000'000'000;
                timeout = &wait;
            }
            // An interrupted wait falls through to reading and releasing.
            if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
            // Any event on the stop descriptor, including an error, ends the loop.
            if (fds.back().revents != 0) return;
            for (std::size_t i = 0; i < queues.size(); ++i)
                if (fds[i].revents != 0) take(queues[i]);
            now = Clock::now();
            // Releasing runs after every wake, whether by timeout or by new packets.
            for (auto& q : queues) release(q, now);
        }
    }
};

DelayHolder::DelayHolder(const NetNamespace& ns, std::vector<Queue> queues) : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Each queue starts with no socket and nothing held.
    for (const auto& q : queues) s.queues.push_back({q.number, q.delay, -1, {}});
    s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
    bool bound = s.stop_fd >= 0;
    ns.run([&] {
        // Once a bind fails, `bound` short-circuits and later queues are not bound. The sockets
        // opened so far are closed by State's destructor.
        for (auto& q : s.queues) bound = bound && s.bind(q);
    });
    if (!bound) {
        ADD_FAILURE() << "could not bind the delay queues in " << ns.name() << ": " << std::strerror(errno);
        return;
    }
    // No thread is started after a failure, so ok() stays false and nothing is held.
    s.ok = true;
    // `s` lives on the heap owned by state_, so its address stays fixed for the thread. The thread
    // is joined in State's destructor before the members go.
    s.thread = std::jthread([&s] { s.loop(); });
}

DelayHolder::~DelayHolder() = default;

bool DelayHolder::ok() const { return state_->ok; }

std::uint64_t DelayHolder::held() const { return state_->held.load(); }

}  // namespace wendaro::test
