// The one error type of a download: sixteen kinds, each with its fixed message text. The
// text is what the record stores and the user reads; the kind steers retries.
//
// Thread: none; an EngineError is a plain value, moved from where it is raised to the job
// runner.
#pragma once

#include "platform/os/os_error.hpp"

#include <boost/assert/source_location.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>

namespace wendaro {

enum class EngineErrorKind : std::uint8_t {
    network,          // io: an I/O error of the system or the socket layer
    http,             // text: the HTTP/1.1 client's error
    tls,              // text
    server_answered,  // status, retry_after
    invalid_url,      // text
    too_many_redirects,
    timed_out,            // text: what was awaited ("TLS handshake", "response headers", "data")
    unexpected_response,  // text
    file_changed,
    link_expired,
    disk,               // io
    no_space,           // need, available (bytes)
    checksum_mismatch,  // expected, got (lower-case hexadecimal digests)
    no_network,
    kept_failing,  // text: the last failure's message, or "no data received"
    cancelled,
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::cancelled;
    IoError io;
    std::string text;
    // Tls: another try would fail the same way (the certificate, the protocol version or our own
    // set-up), so the download ends instead of retrying. Not part of the message text.
    bool lasting = false;
    std::uint16_t status = 0;
    std::optional<std::chrono::milliseconds> retry_after;  // the delay the server asked for
    std::uint64_t need = 0;
    std::uint64_t available = 0;
    std::string expected;
    std::string got;

    static EngineError network(IoError e);
    static EngineError http(std::string text);
    static EngineError tls(std::string text);
    static EngineError tls_lasting(std::string text);
    static EngineError server_answered(std::uint16_t status,
                                       std::optional<std::chrono::milliseconds> retry_after = std::nullopt);
    static EngineError invalid_url(std::string text);
    static EngineError too_many_redirects();
    static EngineError timed_out(std::string what);
    static EngineError unexpected_response(std::string text);
    static EngineError file_changed();
    static EngineError link_expired();
    static EngineError disk(IoError e);
    static EngineError no_space(std::uint64_t need, std::uint64_t available);
    static EngineError checksum_mismatch(std::string expected, std::string got);
    static EngineError no_network();
    static EngineError kept_failing(std::string text);
    static EngineError cancelled();

    // The message text, e.g. "network: Connection refused (os error 111)".
    std::string to_string() const;
    bool operator==(const EngineError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EngineError& e);

// The error a download ends with when an exception escaped the engine: a file-system error
// is Disk, another system error Network, both with the error's code; anything else is Network
// with "internal error: " and the exception's text.
EngineError engine_error_from_exception(const std::exception_ptr& e);

// Found by boost::system::result::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const EngineError& e, const boost::source_location& loc);

}  // namespace wendaro
