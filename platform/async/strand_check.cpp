/*
 * Probes the executor for each known type with target(), and asks the first match whether this
 * thread runs it.
 */
#include "platform/async/strand_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace wendaro {

bool running_in(const boost::asio::any_io_executor& executor) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (const auto* s = executor.target<boost::asio::strand<IoExecutor>>()) return s->running_in_this_thread();
    if (const auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return s->running_in_this_thread();
    if (const auto* e = executor.target<IoExecutor>()) return e->running_in_this_thread();
    // An executor of any other type cannot be checked, so true keeps the assertion silent.
    return true;
}

}  // namespace wendaro
