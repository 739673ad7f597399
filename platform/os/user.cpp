/*
 * Looks up entries in the user and group databases through the reentrant getpwuid_r and getgrgid_r
 * calls. Each call gets a buffer sized from sysconf, and look_up grows it when the entry does not
 * fit. Every public function owns its own entry and buffer, so calls share no state.
 * is_own_group_of runs a user lookup, then a group lookup, and compares the group's name and
 * members with the user's name.
 */
#include "platform/os/user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wendaro {
namespace {

// sysconf gives -1 when the system sets no limit; 16384 bytes is used then.
std::size_t lookup_buffer_size(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

// Runs a reentrant lookup, growing the buffer while the entry does not fit (ERANGE).
template <class Entry, class Lookup>
bool look_up(Entry& entry, std::vector<char>& buffer, Lookup&& lookup) {
    // At most eight tries: from 16384 bytes, the last try runs with 16384 × 2^7 = 2,097,152 bytes,
    // and an ERANGE there gives false.
    for (int round = 0; round < 8; ++round) {
        Entry* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero result with `found` still null means the database has no entry for the id; any
        // other error code also gives false.
        return rc == 0 && found != nullptr;
    }
    return false;
}

}  // namespace

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::string> home_from_user_database() {
    passwd entry{};
    std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    // The real user id, while current_user_id reports the effective one.
    const uid_t uid = ::getuid();
    if (!look_up(entry, buffer,
                 [&](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }))
        return std::nullopt;
    // An entry with an empty home folder counts as none.
    if (!entry.pw_dir || !*entry.pw_dir) return std::nullopt;
    return std::string(entry.pw_dir);
}

std::optional<std::string> user_name(std::uint32_t uid) {
    passwd entry{};
    std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    if (!look_up(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, f);
        }))
        return std::nullopt;
    if (!entry.pw_name || !*entry.pw_name) return std::nullopt;
    return std::string(entry.pw_name);
}

bool is_own_group_of(std::uint32_t uid, std::uint32_t gid) {
    passwd user{};
    std::vector<char> user_buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    if (!look_up(user, user_buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, f);
        }))
        return false;
    // The user's primary group must be `gid`, and the user's name is needed for both comparisons
    // below.
    if (user.pw_gid != static_cast<gid_t>(gid) || !user.pw_name) return false;
    group entry{};
    std::vector<char> group_buffer(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    if (!look_up(entry, group_buffer, [&](group* e, char* b, std::size_t n, group** f) {
            return ::getgrgid_r(static_cast<gid_t>(gid), e, b, n, f);
        }))
        return false;
    if (!entry.gr_name || std::strcmp(entry.gr_name, user.pw_name) != 0) return false;
    // Every listed member must be the user, and an empty list passes: group "ana" listing only
    // "ana" passes, while listing "ana" and "bo" fails.
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (std::strcmp(*member, user.pw_name) != 0) return false;
    return true;
}

}  // namespace wendaro
