/*
 * Writes download views as JSON through json::Writer. The to_string functions give each enum value
 * its text, each write_ helper emits one key with its value, and write_item_view puts them into
 * one object. write_snapshot calls the route, map, verdict and notes helpers inside the snapshot
 * object, so their keys appear there in that order.
 */
#include "engine/item.hpp"

namespace wendaro {

std::string_view to_string(Phase phase) {
    switch (phase) {
        case Phase::probing: return "probing";
        case Phase::downloading: return "downloading";
        case Phase::retrying: return "retrying";
        case Phase::waiting_for_network: return "waiting_for_network";
        case Phase::verifying: return "verifying";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from a stray
    // integer; the first enumerator's name is returned.
    return "probing";
}

std::string_view to_string(Verdict verdict) {
    switch (verdict) {
        case Verdict::network: return "network";
        case Verdict::server_per_connection: return "server_per_connection";
        case Verdict::server_refusing: return "server_refusing";
        case Verdict::server_single_stream: return "server_single_stream";
        case Verdict::disk: return "disk";
        case Verdict::user_limit: return "user_limit";
    }
    // Same fallback as for Phase: the first enumerator's name.
    return "network";
}

std::string_view to_string(Health health) {
    switch (health) {
        case Health::active: return "active";
        case Health::idle: return "idle";
        case Health::retrying: return "retrying";
    }
    // Same fallback: the first enumerator's name.
    return "active";
}

void write_routes(json::Writer& w, const std::vector<RouteStat>& routes) {
    w.key("routes").begin_array();
    for (const auto& r : routes) {
        w.begin_object();
        w.key("id").string(r.id);
        w.key("label").string(r.label);
        w.key("bytes").unsigned_integer(r.bytes);
        w.key("rate").floating(r.rate);
        w.key("connections").unsigned_integer(r.connections);
        w.key("target").unsigned_integer(r.target);
        w.key("health").string(to_string(r.health));
        // An absent error is written as null, so every route object has the same keys.
        w.key("error").string_or_null(r.error);
        w.end_object();
    }
    w.end_array();
}

void write_map(json::Writer& w, const std::vector<std::uint8_t>& map) {
    w.key("map").begin_array();
    // One number per entry, in stored order; an empty map gives an empty array.
    for (std::uint8_t level : map) w.unsigned_integer(level);
    w.end_array();
}

void write_notes(json::Writer& w, const std::vector<std::string>& notes) { w.key("notes").strings(notes); }

void write_verdict(json::Writer& w, Verdict verdict) { w.key("verdict").string(to_string(verdict)); }

void write_snapshot(json::Writer& w, const std::optional<Snapshot>& snapshot) {
    // The key is written before the check, so the member is there either way: a download that has
    // not reported yet gives "snapshot": null.
    w.key("snapshot");
    if (!snapshot) {
        w.null();
        return;
    }
    const Snapshot& s = *snapshot;
    w.begin_object();
    w.key("phase").string(to_string(s.phase));
    w.key("file_name").string(s.file_name);
    w.key("size").unsigned_or_null(s.size);
    w.key("done").unsigned_integer(s.done);
    w.key("rate").floating(s.rate);
    w.key("eta_secs").floating_or_null(s.eta_secs);
    w.key("connections").unsigned_integer(s.connections);
    write_routes(w, s.routes);
    write_map(w, s.map);
    write_verdict(w, s.verdict);
    w.key("shared_uplink").boolean(s.shared_uplink);
    w.key("resumable").boolean(s.resumable);
    w.key("sources").unsigned_integer(s.sources);
    w.key("steals").unsigned_integer(s.steals);
    w.key("flush_ms").unsigned_integer(s.flush_ms);
    write_notes(w, s.notes);
    w.end_object();
}

Result<void> write_item_view(std::string& out, const ItemView& v) {
    // The paths are checked before any JSON is built, so on failure nothing is appended to out.
    WENDARO_TRYV(check_paths(v.dir, v.path));
    json::Writer w;
    w.begin_object();
    w.key("id").unsigned_integer(v.id);
    w.key("urls").strings(v.urls);
    w.key("dir").string(v.dir.native());
    w.key("file_name").string(v.file_name);
    write_progress(w, v);
    write_snapshot(w, v.snapshot);
    w.key("rev").unsigned_integer(v.rev);
    w.end_object();
    // The text is appended only once the object is complete, after whatever out already held, so
    // several views can be gathered into one reply.
    out += w.text();
    return {};
}

}  // namespace wendaro
