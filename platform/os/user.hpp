// The user this process runs as, from the system's user database.
//
// Thread: any; the lookups use the reentrant calls and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendaro {

// The effective user id of this process.
std::uint32_t current_user_id();

// The home folder that the user database lists for this process's real user (HOME is not
// read); none when the database has no entry or no folder for it.
std::optional<std::string> home_from_user_database();

}  // namespace wendaro
