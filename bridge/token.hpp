// The pairing token and the proofs built on it: the token itself after "Bearer ", an
// HMAC-SHA256 signature of an offer's body after "Wendaro-HMAC ", and the proof that answers a
// ping's nonce.
//
// The token is text and is used as its text bytes wherever it keys an HMAC or is compared,
// never as the bytes its digits stand for.
//
// Thread: load_or_create_token runs once at start-up and blocks for a few file system calls;
// the other functions are pure and may run on any number of threads at once.
#pragma once

#include "platform/base/hex.hpp"
#include "platform/os/os_error.hpp"
#include "platform/base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

inline constexpr std::string_view TOKEN_FILE_NAME = "bridge-token";
// A token file longer than this is not read: no token the program makes or takes is near it.
inline constexpr std::uint64_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// The token kept in `state_dir`/bridge-token: its trimmed text when that is at least 32
// hexadecimal digits of either case (the file is then left untouched), else a new token of 48
// lower-case digits from 24 random bytes, written without a line end to a file of mode 0600
// (the state folder and its missing parents are made with mode 0700). A file that is not a
// regular one, is a link or is longer than MAX_TOKEN_FILE_BYTES is replaced like an unusable one.
Result<std::string, IoError> load_or_create_token(const std::filesystem::path& state_dir);

// Whether `presented` (the text after "Bearer "), trimmed, is the token. Constant time for
// texts of the token's length; only the length is revealed otherwise.
bool token_matches(std::string_view token, std::string_view presented);

// Whether `signature` (64 hexadecimal digits of either case, white space around allowed) is
// the HMAC-SHA256 of exactly `body` under the token. Every malformed signature gives false.
bool verify_signature(std::string_view token, std::string_view body, std::string_view signature);

// The HMAC-SHA256 of the nonce's text under the token, as 64 lower-case hexadecimal digits.
std::string sign_nonce(std::string_view token, std::string_view nonce);

using Sha256Tag = std::array<unsigned char, 32>;
Sha256Tag hmac_sha256(std::string_view key, std::string_view data);

// `s` without the Unicode White_Space characters at either end. Invalid UTF-8 at an end is
// kept (it is no white space).
std::string_view trim_white_space(std::string_view s);

}  // namespace wendaro
