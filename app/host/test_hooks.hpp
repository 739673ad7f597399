// What only the test build does: WebKitWebDriver's automation switch, and a log of the page's
// calls and of the window's decisions that the real-window tests and the start-up benchmark read.
// In the product build (WENDARO_TEST_AUTOMATION off) both do nothing and read nothing.
//
// Thread: any; lines are written whole, one write each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendaro {

// True when the test build runs with WENDARO_AUTOMATION=1; always false in the product.
bool automation_requested();

// Appends "<unix milliseconds> <line>\n" to the file named by WENDARO_TEST_LOG, if set.
void test_log(std::string_view line);

// The folder picker's answer in real-window tests, which cannot drive the system's dialog: with
// WENDARO_AUTOMATION=1, WENDARO_TEST_PICK_FOLDER set gives that path (the empty text for a
// dialog closed without a choice). Nothing otherwise, and always nothing in the product.
std::optional<std::string> test_picked_folder();

}  // namespace wendaro
