#include "engine/record.hpp"

#include "platform/base/json_read.hpp"

#include <array>

namespace wendaro {

namespace {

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
    return "queued";
}

Result<Status> read_status(std::string_view text) {
    static constexpr std::array<Status, 5> all{Status::queued, Status::running, Status::paused, Status::completed,
                                               Status::failed};
    for (Status s : all)
        if (text == to_string(s)) return s;
    return json::unknown_variant(json::Value{}, text, {"queued", "running", "paused", "completed", "failed"});
}

Result<Status> parse_status(const json::Value& v) {
    if (v.kind != json::Kind::string) return json::invalid_type(v, "variant identifier");
    auto s = read_status(v.text);
    if (!s) return json::unknown_variant(v, v.text, {"queued", "running", "paused", "completed", "failed"});
    return s;
}

Result<std::vector<HeaderPair>> read_headers(const json::Value& v) {
    return json::read_array(v, "a sequence of [name, value] pairs", json::read_string_pair);
}

Result<Record> read_record(const json::Value& v) {
    static constexpr std::array<std::string_view, 15> fields{
        "id",    "urls", "dir",  "file_name", "headers",  "sealed_headers", "checksum",  "status",
        "error", "path", "size", "done",      "added_at", "finished_at",    "shown_name"};
    Record r;
    auto seen = json::read_fields(v, "struct Record", fields, [&](std::size_t i, const json::Value& f) -> Result<void> {
        switch (i) {
            case 0: return json::store(r.id, json::read_u64(f));
            case 1: return json::store(r.urls, json::read_strings(f));
            case 2: return json::store(r.dir, read_path(f));
            case 3: return json::store(r.file_name, json::read_nullable(f, json::read_string));
            case 4: return json::store(r.headers, read_headers(f));
            case 5: return json::store(r.sealed_headers, json::read_nullable(f, json::read_string));
            case 6: return json::store(r.checksum, json::read_nullable(f, json::read_string));
            case 7: return json::store(r.status, parse_status(f));
            case 8: return json::store(r.error, json::read_nullable(f, json::read_string));
            case 9: return json::store(r.path, json::read_nullable(f, read_path));
            case 10: return json::store(r.size, json::read_nullable(f, json::read_u64));
            case 11: return json::store(r.done, json::read_u64(f));
            case 12: return json::store(r.added_at, json::read_u64(f));
            case 13: return json::store(r.finished_at, json::read_nullable(f, json::read_u64));
            default: return json::store(r.shown_name, json::read_string(f));
        }
    });
    if (!seen) return seen.error();
    for (std::size_t required : {0, 1, 2, 7, 12})
        if (!(*seen & (std::uint64_t{1} << required))) return json::missing_field(v, fields[required]);
    return r;
}

Result<std::vector<Record>> read_records(const json::Value& v) {
    return json::read_array(v, "a sequence of struct Record", read_record);
}

Result<Saved> read_saved(const json::Value& v) {
    static constexpr std::array<std::string_view, 3> fields{"settings", "next_id", "items"};
    Saved s;
    auto seen = json::read_fields(v, "struct Saved", fields, [&](std::size_t i, const json::Value& f) -> Result<void> {
        switch (i) {
            case 0: return json::store(s.settings, read_settings(f));
            case 1: return json::store(s.next_id, json::read_u64(f));
            default: return json::store(s.items, read_records(f));
        }
    });
    if (!seen) return seen.error();
    return s;
}

Result<Saved> read_saved(std::string_view text) {
    WENDARO_TRY(auto v, json::parse(text));
    return read_saved(v);
}

void write_headers(json::Writer& w, const std::vector<HeaderPair>& headers) {
    w.begin_array();
    for (const auto& [name, value] : headers) w.begin_array().string(name).string(value).end_array();
    w.end_array();
}

void write_path(json::Writer& w, const std::optional<std::filesystem::path>& path) {
    w.key("path");
    if (path) w.string(path->native());
    else w.null();
}

Result<void> check_paths(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& path) {
    WENDARO_TRYV(check_path(dir));
    if (path) WENDARO_TRYV(check_path(*path));
    return {};
}

Result<void> write_record(json::Writer& w, const Record& r) {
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
    for (const auto& r : saved.items) WENDARO_TRYV(write_record(w, r));
    w.end_array();
    w.end_object();
    return {boost::system::in_place_value, w.take()};
}

}  // namespace wendaro
