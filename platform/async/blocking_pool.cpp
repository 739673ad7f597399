/*
 * Builds a pool of at least one thread; destruction joins it.
 */
#include "platform/async/blocking_pool.hpp"

namespace wendaro {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads < 1 ? 1 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

}  // namespace wendaro
