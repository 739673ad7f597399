// The user's configuration of the download engine and its JSON forms: compact for replies
// and events, indented inside the state file.
//
// Readers: the value must be an object; each known key at most once ("duplicate field
// `speed_limit`"); unknown keys skipped; a missing key takes its default; null is refused
// for every member. The readers do not clamp: the manager keeps max_concurrent within 1..16
// and connections_per_network within 1..64.
//
// Thread: none; plain values owned by their holder (the manager keeps the live one under its
// state lock).
#pragma once

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro {

// `automatic` is the JSON mode "auto".
enum class NetworkMode : std::uint8_t { automatic, system, only };

// Which networks downloads may use. `names` (adapter names, or labels) is used only with
// NetworkMode::only, where it may be empty.
struct Networks {
    NetworkMode mode = NetworkMode::automatic;
    std::vector<std::string> names;
    bool operator==(const Networks&) const = default;
};

struct Settings {
    std::filesystem::path download_dir = ".";
    std::uint64_t max_concurrent = 3;
    std::uint64_t connections_per_network = 32;
    std::uint64_t speed_limit = 0;  // bytes/s for all downloads together; 0: none
    // Network name -> bytes/s; a network without an entry, or with 0, has no limit of its own.
    std::map<std::string, std::uint64_t, std::less<>> network_limits;
    Networks networks;
    bool operator==(const Settings&) const = default;
};

// "auto", "system", "only".
std::string_view to_string(NetworkMode mode);

// The mode from its string, compared exactly.
Result<NetworkMode> visit_network_mode(std::string_view mode);
Result<NetworkMode> parse_network_mode(const json::Value& v);

// {"mode": ...} with "names" for "only" (required there; absent or null otherwise), or the
// two-element form [mode, names-or-null].
Result<Networks> read_networks(const json::Value& v);
Result<Networks> deserialize_networks(std::string_view text);

Result<Settings> read_settings(const json::Value& v);
Result<Settings> deserialize_settings(std::string_view text);

// Writes one member each ("network_limits", "networks"); the writer's style decides the layout.
void write_network_limits(json::Writer& w, const std::map<std::string, std::uint64_t, std::less<>>& limits);
void write_networks(json::Writer& w, const Networks& networks);
// The whole object; fails only with "path contains invalid UTF-8 characters", leaving `w`
// untouched.
Result<void> write_settings(json::Writer& w, const Settings& settings);
// The compact text.
Result<std::string> settings_to_json(const Settings& settings);

// Shared with the other records' writers: a path as a JSON string, or the error above.
inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";
Result<void> check_path(const std::filesystem::path& p);

}  // namespace wendaro
