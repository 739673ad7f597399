// What the page sees of a download: the record's public fields and, while it runs, its live
// figures. Written as compact JSON (elements of the `list` reply, payload of
// "wendaro://item"); nothing reads these forms back.
//
// Thread: none; plain values. The manager builds views under its state lock; the transfer
// engine fills snapshots on its own task and hands them over by value.
#pragma once

#include "engine/record.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace wendaro {

enum class Phase : std::uint8_t { probing, downloading, retrying, waiting_for_network, verifying };

// What limits the speed.
enum class Verdict : std::uint8_t {
    network,
    server_per_connection,  // the server caps each connection
    server_refusing,        // the server refuses more connections
    server_single_stream,   // the server allows one stream only
    disk,
    user_limit,
};

enum class Health : std::uint8_t { active, idle, retrying };

std::string_view to_string(Phase phase);
std::string_view to_string(Verdict verdict);
std::string_view to_string(Health health);

// One network's figures for one download.
struct RouteStat {
    std::string id;  // adapter name, or "default" for the system route
    std::string label;
    std::uint64_t bytes = 0;  // carried for this download
    double rate = 0;          // bytes/s
    std::uint64_t connections = 0;
    std::uint64_t target = 0;  // connection count the tuner aims at
    Health health = Health::active;
    std::optional<std::string> error;  // the last error on this network
    bool operator==(const RouteStat&) const = default;
};

// The live figures of a running download.
struct Snapshot {
    Phase phase = Phase::probing;
    std::string file_name;              // the name the file is saved under
    std::optional<std::uint64_t> size;  // bytes, while known
    std::uint64_t done = 0;             // bytes
    double rate = 0;                    // bytes/s; written as null when not finite
    std::optional<double> eta_secs;     // seconds left, while known
    std::uint64_t connections = 0;      // open, over all networks
    std::vector<RouteStat> routes;
    std::vector<std::uint8_t> map;  // fill level of each block: 0 empty .. 255 complete
    Verdict verdict = Verdict::network;
    bool shared_uplink = false;
    bool resumable = false;
    std::uint64_t sources = 0;  // links in use
    std::uint64_t steals = 0;   // ranges split off running connections
    std::uint32_t flush_ms = 0;
    std::vector<std::string> notes;  // short remarks, in the order made
    bool operator==(const Snapshot&) const = default;
};

struct ItemView {
    std::uint64_t id = 0;
    std::vector<std::string> urls;
    std::filesystem::path dir;
    std::string file_name;  // the record's shown_name
    Status status = Status::queued;
    std::optional<std::string> error;
    std::optional<std::filesystem::path> path;
    std::optional<std::uint64_t> size;
    std::uint64_t done = 0;
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::optional<Snapshot> snapshot;  // only while running and once reported
    // The manager's count of views made when this one was made, higher for every later view of
    // any item: views reach the page by two roads (events and the list's answer), each sent after
    // the lock they were made under is let go, so a later view can arrive first; the page keeps
    // the view of the highest revision.
    std::uint64_t rev = 0;
    // Alike when they show the same, whenever each was made.
    bool operator==(const ItemView& o) const {
        return std::tie(id, urls, dir, file_name, status, error, path, size, done, added_at, finished_at, snapshot) ==
               std::tie(o.id, o.urls, o.dir, o.file_name, o.status, o.error, o.path, o.size, o.done, o.added_at,
                        o.finished_at, o.snapshot);
    }
};

// The parts of the view, each writing one member (key and value); write_path is in
// record.hpp.
void write_routes(json::Writer& w, const std::vector<RouteStat>& routes);
void write_map(json::Writer& w, const std::vector<std::uint8_t>& map);
void write_notes(json::Writer& w, const std::vector<std::string>& notes);
void write_verdict(json::Writer& w, Verdict verdict);
void write_snapshot(json::Writer& w, const std::optional<Snapshot>& snapshot);

// Appends the compact JSON of one view to `out`. Fails only with "path contains invalid
// UTF-8 characters" (dir or path), appending nothing.
Result<void> write_item_view(std::string& out, const ItemView& view);

}  // namespace wendaro
