// What only the test build does: WebKitWebDriver's automation switch, and a log of the page's
// calls and of the window's decisions that the real-window tests and the start-up benchmark read.
// In the product build (WENDARO_TEST_AUTOMATION off) both do nothing and read nothing.
//
// Thread: any; lines are written whole, one write each.
#pragma once

#include <string_view>

namespace wendaro {

// True when the test build runs with WENDARO_AUTOMATION=1; always false in the product.
bool automation_requested();

// Appends "<unix milliseconds> <line>\n" to the file named by WENDARO_TEST_LOG, if set.
void test_log(std::string_view line);

}  // namespace wendaro
