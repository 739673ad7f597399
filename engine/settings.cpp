/*
 * Reads and writes the engine's Settings as JSON. Reading parses the text into a json::Value, then
 * read_settings passes each optional member to its own reader. Both forms of "networks", an object
 * or a two-element array, end in networks_from, so the rule on "names" lives in one place. Writing
 * checks the download path before emitting anything, then writes every member in a fixed order.
 */
#include "engine/settings.hpp"

#include "platform/base/json_read.hpp"

#include <array>

namespace wendaro {

namespace {

constexpr std::string_view networks_expected = "adjacently tagged enum Networks";

// "names" with a mode that takes none: absent or null only.
Result<void> check_no_names(const json::Value& names, NetworkMode mode) {
    // Any value but null is refused, even an empty array, so names given with "auto" or "system"
    // are not silently dropped.
    if (names.is_null()) return {};
    return json::invalid_type(names, "null (mode `" + std::string(to_string(mode)) + "` takes no names)");
}

// `names` is null when the key was absent. `whole` is what a missing-"names" error is reported
// against. For example, ["only", []] gives mode only with no names, while ["auto", ["x"]] fails.
Result<Networks> networks_from(NetworkMode mode, const json::Value* names, const json::Value& whole) {
    Networks n{mode, {}};
    if (mode == NetworkMode::only) {
        // Only the object form can reach this, since the array form always passes its second
        // element.
        if (names == nullptr) return json::missing_field(whole, "names");
        WENDARO_TRYV(json::store(n.names, json::read_strings(*names)));
    } else if (names != nullptr) {
        WENDARO_TRYV(check_no_names(*names, mode));
    }
    return n;
}

Result<std::map<std::string, std::uint64_t, std::less<>>> read_network_limits(const json::Value& v) {
    if (v.kind != json::Kind::object) return json::invalid_type(v, "a map of network names to bytes per second");
    std::map<std::string, std::uint64_t, std::less<>> limits;
    for (const auto& [name, limit] : v.members) {
        WENDARO_TRY(auto value, json::read_u64(limit));
        limits[name] = value;  // a repeated name keeps its last value
    }
    return limits;
}

}  // namespace

std::string_view to_string(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::automatic: return "auto";
        case NetworkMode::system: return "system";
        case NetworkMode::only: return "only";
    }
    // Reached only for a value outside the three enumerators, which is then written as the default
    // mode.
    return "auto";
}

Result<NetworkMode> visit_network_mode(std::string_view mode) {
    if (mode == "auto") return NetworkMode::automatic;
    if (mode == "system") return NetworkMode::system;
    if (mode == "only") return NetworkMode::only;
    // This error carries an empty value; parse_network_mode reports its own error against the JSON
    // string instead.
    return json::unknown_variant(json::Value{}, mode, {"auto", "system", "only"});
}

Result<NetworkMode> parse_network_mode(const json::Value& v) {
    if (v.kind != json::Kind::string) return json::invalid_type(v, "variant identifier");
    auto mode = visit_network_mode(v.text);
    if (!mode) return json::unknown_variant(v, v.text, {"auto", "system", "only"});
    return mode;
}

Result<Networks> read_networks(const json::Value& v) {
    // The array form needs exactly two elements, mode first. The second is passed even when null,
    // so "names" counts as present.
    if (v.kind == json::Kind::array) {
        if (v.elements.size() != 2) return json::invalid_length(v, networks_expected);
        WENDARO_TRY(NetworkMode mode, parse_network_mode(v.elements[0]));
        return networks_from(mode, &v.elements[1], v);
    }
    if (v.kind != json::Kind::object) return json::invalid_type(v, networks_expected);
    static constexpr std::array<std::string_view, 2> fields{"mode", "names"};
    const json::Value* mode_value = nullptr;
    const json::Value* names = nullptr;
    // Index 0 is "mode" and 1 is "names", in the order of `fields`. The callback only records each
    // member, so the mode is parsed before names are judged.
    WENDARO_TRYV(json::read_fields(v, networks_expected, fields, [&](std::size_t i, const json::Value& f) {
        (i == 0 ? mode_value : names) = &f;
        return Result<void>();
    }));
    if (mode_value == nullptr) return json::missing_field(v, "mode");
    WENDARO_TRY(NetworkMode mode, parse_network_mode(*mode_value));
    return networks_from(mode, names, v);
}

Result<Networks> deserialize_networks(std::string_view text) {
    WENDARO_TRY(auto v, json::parse(text));
    return read_networks(v);
}

Result<Settings> read_settings(const json::Value& v) {
    using json::member, json::read_u64;
    constexpr auto optional = json::Need::optional;
    // Every member is optional, so an empty object yields a default Settings.
    static constexpr std::array<json::Field<Settings>, 6> rows{{
        {"download_dir", optional, member<&Settings::download_dir, json::read_string>},
        {"max_concurrent", optional, member<&Settings::max_concurrent, read_u64>},
        {"connections_per_network", optional, member<&Settings::connections_per_network, read_u64>},
        {"speed_limit", optional, member<&Settings::speed_limit, read_u64>},
        {"network_limits", optional, member<&Settings::network_limits, read_network_limits>},
        {"networks", optional, member<&Settings::networks, read_networks>},
    }};
    return json::read_object(v, "struct Settings", rows);
}

Result<Settings> deserialize_settings(std::string_view text) {
    WENDARO_TRY(auto v, json::parse(text));
    return read_settings(v);
}

Result<void> check_path(const std::filesystem::path& p) {
    if (json::is_valid_utf8(p.native())) return {};
    return Error{std::string(invalid_path_text)};
}

void write_network_limits(json::Writer& w, const std::map<std::string, std::uint64_t, std::less<>>& limits) {
    w.key("network_limits").begin_object();
    for (const auto& [name, limit] : limits) w.key(name).unsigned_integer(limit);
    w.end_object();
}

void write_networks(json::Writer& w, const Networks& networks) {
    w.key("networks").begin_object();
    w.key("mode").string(to_string(networks.mode));
    // read_networks refuses non-null names for the other modes, so writing names there would make
    // the output unreadable.
    if (networks.mode == NetworkMode::only) {
        w.key("names").strings(networks.names);
    }
    w.end_object();
}

Result<void> write_settings(json::Writer& w, const Settings& s) {
    // This check runs before begin_object, so a failure leaves the writer untouched.
    WENDARO_TRYV(check_path(s.download_dir));
    w.begin_object();
    w.key("download_dir").string(s.download_dir.native());
    w.key("max_concurrent").unsigned_integer(s.max_concurrent);
    w.key("connections_per_network").unsigned_integer(s.connections_per_network);
    w.key("speed_limit").unsigned_integer(s.speed_limit);
    write_network_limits(w, s.network_limits);
    write_networks(w, s.networks);
    w.end_object();
    return {};
}

Result<std::string> settings_to_json(const Settings& settings) {
    json::Writer w;
    WENDARO_TRYV(write_settings(w, settings));
    return {boost::system::in_place_value, w.take()};
}

}  // namespace wendaro
