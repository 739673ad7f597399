// Connections opened ahead of the workers that will use them: once the probe has shown a file
// that several connections can share, each route starts opening the connections it will begin
// with. A worker takes one that is open, or waits for one still being opened over its route,
// instead of opening its own.
//
// Threads: every call runs on the download's strand.
#pragma once

#include "engine/http.hpp"
#include "net/lib.hpp"
#include "platform/async/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace wendaro {

// A connection opened ahead, with the binding of the route it came over.
struct SpareConnection {
    ConnectionSlot connection;
    std::optional<BindTarget> binding;
};

class SparePool {
public:
    // The first open spare over `binding`, taken out; none when there is none.
    ConnectionSlot take(const std::optional<BindTarget>& binding);
    // As take, but while connections over `binding` are still being opened and none is open,
    // waits until one opens (taken) or the last of them failed (none).
    boost::asio::awaitable<ConnectionSlot> take_waiting(std::optional<BindTarget> binding);
    void add(SpareConnection spare);
    std::size_t size() const { return open_.size(); }
    std::size_t opening(const std::optional<BindTarget>& binding) const;

    // Marks one connection over `binding` as being opened until `finish` (or the destructor,
    // as a failure) tells how it ended.
    class Opening {
    public:
        Opening(std::shared_ptr<SparePool> pool, std::optional<BindTarget> binding);
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;
        ~Opening();
        void finish(ConnectionSlot connection);

    private:
        std::shared_ptr<SparePool> pool_;
        std::optional<BindTarget> binding_;
        bool done_ = false;
    };

    // Drops every open spare; connections still being opened are dropped when they open.
    void close();

private:
    struct Route {
        std::optional<BindTarget> binding;
        std::size_t opening = 0;
        std::size_t waiting = 0;
        std::unique_ptr<Notify> changed = std::make_unique<Notify>();
    };
    Route& route(const std::optional<BindTarget>& binding);
    void finished(const std::optional<BindTarget>& binding, ConnectionSlot connection);

    std::vector<SpareConnection> open_;
    std::vector<Route> routes_;
    bool closed_ = false;
};

// Opens one connection over `binding` into `pool`.
boost::asio::awaitable<void> open_spare(std::shared_ptr<SparePool> pool, std::optional<BindTarget> binding, Url link,
                                        ClientConfig config);

}  // namespace wendaro
