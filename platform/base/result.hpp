// Errors as values. Every fallible operation returns a Result; no exception crosses an API.
// Exceptions are kept for broken invariants only (for instance value() on a failed Result).
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace wendaro {

// A failure described by its text: what the user or the caller is shown as it stands.
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = boost::system::result<T, E>;

// Found by boost::system::result::value() through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace wendaro

#define WENDARO_CAT_(a, b) a##b
#define WENDARO_CAT(a, b) WENDARO_CAT_(a, b)

#define WENDARO_TRY_IMPL_(tmp, ret, decl, expr) \
    auto&& tmp = (expr);                        \
    if (!tmp) ret std::move(tmp).error();       \
    decl = std::move(tmp).value()

// WENDARO_TRY(auto x, f());  declares x from f()'s value, or returns f()'s error.
#define WENDARO_TRY(decl, expr) WENDARO_TRY_IMPL_(WENDARO_CAT(wendaro_try_, __LINE__), return, decl, expr)
// WENDARO_TRYV(f());  for a Result<void, E>: returns its error, if any.
#define WENDARO_TRYV(expr)                                           \
    do {                                                             \
        auto&& wendaro_tryv_ = (expr);                               \
        if (!wendaro_tryv_) return std::move(wendaro_tryv_).error(); \
    } while (false)
// The same inside a coroutine.
#define WENDARO_CO_TRY(decl, expr) WENDARO_TRY_IMPL_(WENDARO_CAT(wendaro_try_, __LINE__), co_return, decl, expr)
#define WENDARO_CO_TRYV(expr)                                           \
    do {                                                                \
        auto&& wendaro_tryv_ = (expr);                                  \
        if (!wendaro_tryv_) co_return std::move(wendaro_tryv_).error(); \
    } while (false)
