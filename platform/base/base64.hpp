// Standard Base64 (RFC 4648 alphabet, "=" padding).
//
// Thread: none; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

std::string base64_encode(std::string_view bytes);

// Accepts only the canonical form: length a multiple of 4, padding only at the end and only
// as much as needed, no white space, unused bits of the last group zero. Anything else gives none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace wendaro
