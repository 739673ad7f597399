// The public web's root certificate authorities, compiled into the program at build time from
// the system's CA bundle; the operating system's store is never consulted at run time.
//
// Thread: any; constant data.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendaro {

// Every root as PEM, one after another.
std::string_view builtin_tls_roots();
std::size_t builtin_tls_root_count();

}  // namespace wendaro
