// One download as the state file keeps it, and the state file's whole content.
//
// The state file (downloads.json) holds one Saved in the indented JSON form: every member
// written in field order, null for an absent value, UTF-8 without a byte-order mark and
// without a final line break. Its reader refuses the whole text on any fault: a repeated
// member, null where a member may not be null, a missing required member, a wrong type, a
// byte-order mark or trailing text.
//
// Thread: none; plain values. A Saved is a copy made for one save or the result of one load.
#pragma once

#include "engine/settings.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendaro {

enum class Status : std::uint8_t { queued, running, paused, completed, failed };

// "queued", "running", "paused", "completed", "failed".
std::string_view to_string(Status status);
// The status from its string, compared exactly.
Result<Status> read_status(std::string_view text);
Result<Status> parse_status(const json::Value& v);

// A request header: [name, value].
using HeaderPair = std::pair<std::string, std::string>;

struct Record {
    std::uint64_t id = 0;
    std::vector<std::string> urls;  // the main link first, then mirrors
    std::filesystem::path dir;
    std::optional<std::string> file_name;       // the name the user asked for
    std::vector<HeaderPair> headers;            // all but the sensitive ones
    std::optional<std::string> sealed_headers;  // the sensitive ones, sealed and base64-encoded
    std::optional<std::string> checksum;        // as the user gave it
    Status status = Status::queued;
    std::optional<std::string> error;           // the last failure's text
    std::optional<std::filesystem::path> path;  // the finished file
    std::optional<std::uint64_t> size;          // bytes, while known
    std::uint64_t done = 0;                     // bytes
    std::uint64_t added_at = 0;                 // Unix seconds
    std::optional<std::uint64_t> finished_at;   // Unix seconds
    std::string shown_name;
    bool operator==(const Record&) const = default;
};

struct Saved {
    Settings settings;
    std::uint64_t next_id = 0;
    std::vector<Record> items;
    bool operator==(const Saved&) const = default;
};

// Request headers from a list of [name, value] pairs.
Result<std::vector<HeaderPair>> read_headers(const json::Value& v);
Result<Record> read_record(const json::Value& v);
// The list of records of "items".
Result<std::vector<Record>> read_records(const json::Value& v);
Result<Saved> read_saved(const json::Value& v);
// The state file's text.
Result<Saved> read_saved(std::string_view text);

void write_headers(json::Writer& w, const std::vector<HeaderPair>& headers);
// The "path" member: the path as a string, or null. The caller has checked it (check_path).
void write_path(json::Writer& w, const std::optional<std::filesystem::path>& path);
// "path contains invalid UTF-8 characters" unless the folder and the finished file's path are
// valid UTF-8.
Result<void> check_paths(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& path);
// The members from "status" to "finished_at", which a record and its view (item.hpp) share.
template <class RecordOrView>
void write_progress(json::Writer& w, const RecordOrView& r) {
    w.key("status").string(to_string(r.status));
    w.key("error").string_or_null(r.error);
    write_path(w, r.path);
    w.key("size").unsigned_or_null(r.size);
    w.key("done").unsigned_integer(r.done);
    w.key("added_at").unsigned_integer(r.added_at);
    w.key("finished_at").unsigned_or_null(r.finished_at);
}
// Fails only with "path contains invalid UTF-8 characters" (dir or path), writing nothing.
Result<void> write_record(json::Writer& w, const Record& record);
// The state file's text, indented; fails as write_record or write_settings.
Result<std::string> write_saved(const Saved& saved);

}  // namespace wendaro
