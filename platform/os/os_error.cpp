/*
 * Builds IoError values from errno codes, std::error_code values or program text, and makes
 * value() of a failed Result throw.
 */
#include "platform/os/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wendaro {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = ::strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_errno(int code) { return IoError{code, os_error_text(code)}; }

IoError IoError::from(const std::error_code& ec) {
    // Only the system and generic categories hold errno values; any other category keeps just its
    // message text, with code 0.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return own(ec.message());
}

void throw_exception_from_error(const IoError& e, const boost::source_location&) {
    // The source location is ignored; the thrown message carries the error's full text.
    throw std::logic_error("value() of a failed result: " + e.text);
}

IoError IoError::own(std::string text) { return IoError{0, std::move(text)}; }

bool IoError::out_of_descriptors() const { return code == EMFILE || code == ENFILE; }

}  // namespace wendaro
