/*
 * Folds case and trims white space for ASCII alone: only 'A' to 'Z' change, so other bytes, UTF-8
 * sequences included, pass through untouched.
 */
#include "platform/base/ascii.hpp"

#include <algorithm>

namespace wendaro {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The sizes are compared first, so std::equal never reads past the end of b.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace wendaro
