// The user this process runs as, from the system's user and group databases.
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

// The name the user database gives user `uid`; none when it has no entry.
std::optional<std::string> user_name(std::uint32_t uid);

// True when group `gid` is user `uid`'s own group, as systems that give every user a group of
// their own make it: the user's primary group, named as the user, listing no other member.
// Members of such a group are the user alone, so its write permission lets no one else in.
bool is_own_group_of(std::uint32_t uid, std::uint32_t gid);

}  // namespace wendaro
