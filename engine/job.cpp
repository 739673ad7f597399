/*
 * Builds a job's DownloadOptions from the manager's per-network connection count, keeping every
 * other default.
 */
#include "engine/job.hpp"

#include <algorithm>

namespace wendaro {

DownloadOptions options_for_job(std::uint64_t connections_per_network, std::shared_ptr<Limiter> limiter,
                                std::shared_ptr<EngineRuntime> runtime) {
    // A count of 0 becomes 1. A count of 20 gives a start of min(20, 8) = 8 and a cap of 20, while
    // 4 gives 4 and 4.
    const std::uint64_t n = std::max<std::uint64_t>(connections_per_network, 1);
    DownloadOptions options;
    options.initial_connections = std::min(n, options.initial_connections);
    options.connections_per_route = n;
    options.limiter = std::move(limiter);
    options.runtime = std::move(runtime);
    return options;
}

}  // namespace wendaro
