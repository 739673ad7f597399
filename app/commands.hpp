// The command dispatcher: the page's fourteen commands, each run to its end before it answers.
//
//   list                         []  ItemView array
//   add                          new: NewDownload object      the new id
//   pause, resume                id                           null
//   remove                       id, deleteFile               null
//   move_to                      id, index                    null
//   clear_completed              none                         null
//   get_settings                 none                         Settings
//   set_settings                 settings: Settings object    null
//   routes                       none                         [{"id","label","bound"}]
//   interfaces                   none                         the network interfaces
//   bridge                       none                         {"port","token","autostart","taken"}
//   set_bridge_autostart         autostart                    null
//   reveal                       id                           null when the file manager shows the
//                                                             file, else the file's path (its
//                                                             folder went to xdg-open)
//
// Arguments are read in that order from the call's JSON object; the first that is missing or
// does not fit gives "invalid args `KEY` for command `NAME`: REASON" and nothing is done.
// Every change reaches the page afterwards as an event, never in an answer.
//
// Thread: the UI thread, one call at a time; a call blocks it for the manager's save of the
// state file, the adapter enumeration, the creation of a download folder or the start of the
// file manager.
#pragma once

#include "app/page_values.hpp"
#include "app/state.hpp"
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

// Runs one call; nothing when the name is none of the fourteen (the call is then not answered
// here). `args` is the call's argument object (anything else counts as an object without keys);
// an argument holding a fault (json::first_fault: a lone surrogate) is refused like one that does
// not fit its form.
std::optional<CommandAnswer> dispatch_command(AppState& app, std::string_view name, const json::Value& args);

// Reads a NewDownload object: urls, dir, file_name, headers, checksum, paused, each optional
// (dir, file_name and checksum also null).
Result<NewDownload> read_new_download(const json::Value& v);

}  // namespace wendaro
