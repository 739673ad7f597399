/*
 * Builds EngineError values and turns them into the text the user reads. Each named constructor
 * starts from a value with only its kind set, through the three local helpers, and fills just the
 * fields its kind uses; the rest keep their defaults, so two errors of one kind and payload
 * compare equal. to_string switches on the kind to give its fixed message, and both the stream
 * operator and the failed-result hook go through it. engine_error_from_exception maps an escaped
 * exception onto a kind by the exception's type.
 */
#include "engine/errors.hpp"

#include <boost/system/system_error.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wendaro {

namespace {

// Every other field keeps its default, so errors built here differ only in what their own
// constructor sets.
EngineError make(EngineErrorKind kind) {
    EngineError e;
    e.kind = kind;
    return e;
}

EngineError with_text(EngineErrorKind kind, std::string text) {
    EngineError e = make(kind);
    e.text = std::move(text);
    return e;
}

EngineError with_io(EngineErrorKind kind, IoError io) {
    EngineError e = make(kind);
    e.io = std::move(io);
    return e;
}

}  // namespace

EngineError EngineError::network(IoError e) { return with_io(EngineErrorKind::network, std::move(e)); }
EngineError EngineError::http(std::string text) { return with_text(EngineErrorKind::http, std::move(text)); }
EngineError EngineError::tls(std::string text) { return with_text(EngineErrorKind::tls, std::move(text)); }
// Same kind and text as tls(); only lasting differs, and to_string leaves it out, so the two print
// alike.
EngineError EngineError::tls_lasting(std::string text) {
    EngineError e = tls(std::move(text));
    e.lasting = true;
    return e;
}

// Both fields are stored as given; to_string shows only the status, never the delay.
EngineError EngineError::server_answered(std::uint16_t status, std::optional<std::chrono::milliseconds> retry_after) {
    EngineError e = make(EngineErrorKind::server_answered);
    e.status = status;
    e.retry_after = retry_after;
    return e;
}

EngineError EngineError::invalid_url(std::string text) {
    return with_text(EngineErrorKind::invalid_url, std::move(text));
}
EngineError EngineError::too_many_redirects() { return make(EngineErrorKind::too_many_redirects); }
EngineError EngineError::timed_out(std::string what) { return with_text(EngineErrorKind::timed_out, std::move(what)); }

EngineError EngineError::unexpected_response(std::string text) {
    return with_text(EngineErrorKind::unexpected_response, std::move(text));
}

EngineError EngineError::file_changed() { return make(EngineErrorKind::file_changed); }
EngineError EngineError::link_expired() { return make(EngineErrorKind::link_expired); }
EngineError EngineError::disk(IoError e) { return with_io(EngineErrorKind::disk, std::move(e)); }

EngineError EngineError::no_space(std::uint64_t need, std::uint64_t available) {
    EngineError e = make(EngineErrorKind::no_space);
    e.need = need;
    e.available = available;
    return e;
}

EngineError EngineError::checksum_mismatch(std::string expected, std::string got) {
    EngineError e = make(EngineErrorKind::checksum_mismatch);
    e.expected = std::move(expected);
    e.got = std::move(got);
    return e;
}

EngineError EngineError::no_network() { return make(EngineErrorKind::no_network); }
EngineError EngineError::kept_failing(std::string text) {
    return with_text(EngineErrorKind::kept_failing, std::move(text));
}
EngineError EngineError::cancelled() { return make(EngineErrorKind::cancelled); }

// Each kind reads only the fields its constructor filled, e.g. no_space(10, 4) gives "not enough
// free space: need 10 bytes, 4 available".
std::string EngineError::to_string() const {
    switch (kind) {
        case EngineErrorKind::network: return "network: " + io.text;
        case EngineErrorKind::http: return "http: " + text;
        case EngineErrorKind::tls: return "tls: " + text;
        case EngineErrorKind::server_answered: return "server answered " + std::to_string(status);
        case EngineErrorKind::invalid_url: return "invalid url: " + text;
        case EngineErrorKind::too_many_redirects: return "too many redirects";
        case EngineErrorKind::timed_out: return "timed out waiting for " + text;
        case EngineErrorKind::unexpected_response: return "unexpected response: " + text;
        case EngineErrorKind::file_changed: return "the file changed on the server while downloading";
        case EngineErrorKind::link_expired: return "the link expired and could not be refreshed";
        case EngineErrorKind::disk: return "disk: " + io.text;
        case EngineErrorKind::no_space:
            return "not enough free space: need " + std::to_string(need) + " bytes, " + std::to_string(available) +
                   " available";
        case EngineErrorKind::checksum_mismatch: return "checksum mismatch: expected " + expected + ", got " + got;
        case EngineErrorKind::no_network: return "no usable network interface";
        case EngineErrorKind::kept_failing: return "the server kept failing: " + text;
        case EngineErrorKind::cancelled: return "cancelled";
    }
    // Reached only for an integer cast to the enum outside its named values, which then reads as
    // cancelled.
    return "cancelled";
}

std::ostream& operator<<(std::ostream& out, const EngineError& e) { return out << e.to_string(); }

// Reached when value() is called on a result holding an error; the source location is not used,
// and the error's text rides in the logic_error's message.
void throw_exception_from_error(const EngineError& e, const boost::source_location&) {
    throw std::logic_error("value() of a failed result: " + e.to_string());
}

// The handlers are tried in order: filesystem_error derives from std::system_error, so it must
// come first or it would be taken as Network instead of Disk.
EngineError engine_error_from_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::filesystem::filesystem_error& x) {
        return EngineError::disk(IoError::from(x.code()));
    } catch (const std::system_error& x) {
        return EngineError::network(IoError::from(x.code()));
    } catch (const boost::system::system_error& x) {
        // boost::system::system_error is not derived from std::system_error, so it needs its own
        // handler to keep its code.
        return EngineError::network(IoError::from(x.code()));
    } catch (const std::exception& x) {
        // Any other standard exception, e.g. std::bad_alloc, becomes Network with "internal error:
        // " before its what() text.
        return EngineError::network(IoError::own(std::string("internal error: ") + x.what()));
    } catch (...) {
        // A thrown value that is no std::exception has no text, so a fixed message is used.
        return EngineError::network(IoError::own("internal error: unknown exception"));
    }
}

}  // namespace wendaro
