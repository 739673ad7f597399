// I/O errors as the user reads them: the operating system's message followed by
// " (os error N)", or, for an error the program makes itself, only its own text.
#pragma once

#include <boost/assert/source_location.hpp>

#include <string>
#include <system_error>

namespace wendaro {

struct IoError {
    int code = 0;      // errno value; 0 for an error the program made itself
    std::string text;  // the full text shown to the user

    static IoError from_errno(int code);
    static IoError from(const std::error_code& ec);
    static IoError own(std::string text);
    // EMFILE or ENFILE: the process or the system has no descriptor to spare now, which heals
    // as descriptors are closed.
    bool out_of_descriptors() const;
    bool operator==(const IoError&) const = default;
};

// Found by boost::system::result::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const IoError& e, const boost::source_location& loc);

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace wendaro
