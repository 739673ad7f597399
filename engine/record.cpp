/*
 * Converts the saved download list to and from JSON. read_saved parses the text and fills Saved
 * through field tables that pair each key with a member and its reader, while write_saved builds
 * indented text with json::Writer. A status travels as its lower-case name, and to_string and
 * read_status map between the two. A record's paths are checked with check_path before any of that
 * record is written, and an error from the settings or from any record ends write_saved with that
 * error.
 */
#include "engine/record.hpp"

#include "platform/base/json_read.hpp"

#include <array>

namespace wendaro {

namespace {

// Reads a JSON string and builds the path from it, so a non-string value fails the way read_string
// fails.
Result<std::filesystem::path> read_path(const json::Value& v) {
    WENDARO_TRY(auto s, json::read_string(v));
    return {boost::system::in_place_value, std::move(s)};
}

}  // namespace

std::string_view to_string(Status status) {
    switch (status) {
        case Status::queued: return "queued";
        case Status::running: return "running";
        case Status::paused: return "paused";
        case Status::completed: return "completed";
        case Status::failed: return "failed";
    }
    // Reached only for a value outside the five named enumerators, which is then written as
    // queued.
    return "queued";
}

// Each status's name from to_string is compared with the text, so the accepted spellings are
// exactly the ones written and the two cannot drift apart.
Result<Status> read_status(std::string_view text) {
    static constexpr std::array<Status, 5> all{Status::queued, Status::running, Status::paused, Status::completed,
                                               Status::failed};
    for (Status s : all)
        if (text == to_string(s)) return s;
    // No JSON value is at hand here, so an empty one goes into the error; parse_status builds its
    // own error with the real value.
    return json::unknown_variant(json::Value{}, text, {"queued", "running", "paused", "completed", "failed"});
}

Result<Status> parse_status(const json::Value& v) {
    // A non-string value is a type error, kept apart from a string that names no status.
    if (v.kind != json::Kind::string) return json::invalid_type(v, "variant identifier");
    auto s = read_status(v.text);
    if (!s) return json::unknown_variant(v, v.text, {"queued", "running", "paused", "completed", "failed"});
    return s;
}

Result<std::vector<HeaderPair>> read_headers(const json::Value& v) {
    return json::read_array(v, "a sequence of [name, value] pairs", json::read_string_pair);
}

Result<Record> read_record(const json::Value& v) {
    using json::member, json::nullable, json::read_string, json::read_u64;
    constexpr auto optional = json::Need::optional, required = json::Need::required;
    // Each row ties a JSON key to a Record member, the reader for that member, and whether the key
    // must be present.
    static constexpr std::array<json::Field<Record>, 15> rows{{
        {"id", required, member<&Record::id, read_u64>},
        {"urls", required, member<&Record::urls, json::read_strings>},
        {"dir", required, member<&Record::dir, read_path>},
        {"file_name", optional, member<&Record::file_name, nullable<read_string>>},
        {"headers", optional, member<&Record::headers, read_headers>},
        {"sealed_headers", optional, member<&Record::sealed_headers, nullable<read_string>>},
        {"checksum", optional, member<&Record::checksum, nullable<read_string>>},
        {"status", required, member<&Record::status, parse_status>},
        {"error", optional, member<&Record::error, nullable<read_string>>},
        {"path", optional, member<&Record::path, nullable<read_path>>},
        {"size", optional, member<&Record::size, nullable<read_u64>>},
        {"done", optional, member<&Record::done, read_u64>},
        {"added_at", required, member<&Record::added_at, read_u64>},
        {"finished_at", optional, member<&Record::finished_at, nullable<read_u64>>},
        {"shown_name", optional, member<&Record::shown_name, read_string>},
    }};
    return json::read_object(v, "struct Record", rows);
}

Result<std::vector<Record>> read_records(const json::Value& v) {
    return json::read_array(v, "a sequence of struct Record", read_record);
}

Result<Saved> read_saved(const json::Value& v) {
    using json::member;
    constexpr auto optional = json::Need::optional;
    // Every key of Saved is optional.
    static constexpr std::array<json::Field<Saved>, 3> rows{{
        {"settings", optional, member<&Saved::settings, read_settings>},
        {"next_id", optional, member<&Saved::next_id, json::read_u64>},
        {"items", optional, member<&Saved::items, read_records>},
    }};
    return json::read_object(v, "struct Saved", rows);
}

Result<Saved> read_saved(std::string_view text) {
    WENDARO_TRY(auto v, json::parse(text));
    return read_saved(v);
}

void write_headers(json::Writer& w, const std::vector<HeaderPair>& headers) {
    w.begin_array();
    // Each header becomes a two-element [name, value] array, the shape read_headers expects back.
    for (const auto& [name, value] : headers) w.begin_array().string(name).string(value).end_array();
    w.end_array();
}

void write_path(json::Writer& w, const std::optional<std::filesystem::path>& path) {
    w.key("path");
    // The path is written as its native string, and a missing path becomes null.
    if (path) w.string(path->native());
    else w.null();
}

Result<void> check_paths(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& path) {
    // dir is always checked, path only when it is set.
    WENDARO_TRYV(check_path(dir));
    if (path) WENDARO_TRYV(check_path(*path));
    return {};
}

Result<void> write_record(json::Writer& w, const Record& r) {
    // The paths are checked before begin_object, so a rejected record opens no object in the
    // writer.
    WENDARO_TRYV(check_paths(r.dir, r.path));
    w.begin_object();
    w.key("id").unsigned_integer(r.id);
    w.key("urls").strings(r.urls);
    w.key("dir").string(r.dir.native());
    w.key("file_name").string_or_null(r.file_name);
    w.key("headers");
    write_headers(w, r.headers);
    w.key("sealed_headers").string_or_null(r.sealed_headers);
    w.key("checksum").string_or_null(r.checksum);
    write_progress(w, r);
    w.key("shown_name").string(r.shown_name);
    w.end_object();
    return {};
}

Result<std::string> write_saved(const Saved& saved) {
    json::Writer w(json::Writer::Style::indented);
    w.begin_object();
    w.key("settings");
    WENDARO_TRYV(write_settings(w, saved.settings));
    w.key("next_id").unsigned_integer(saved.next_id);
    w.key("items").begin_array();
    // The first record that fails its path check ends the whole save with that error.
    for (const auto& r : saved.items) WENDARO_TRYV(write_record(w, r));
    w.end_array();
    w.end_object();
    // take() hands over the finished text.
    return {boost::system::in_place_value, w.take()};
}

}  // namespace wendaro
