// The public web's root certificate authorities, compiled into the program at build time from
// the build machine's CA bundle: trusted only on a system without a store of its own (see
// make_system_tls_config).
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
