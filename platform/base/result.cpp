#include "platform/base/result.hpp"

#include <stdexcept>

namespace wendaro {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::logic_error("value() of a failed result: " + e.text);
}

}  // namespace wendaro
