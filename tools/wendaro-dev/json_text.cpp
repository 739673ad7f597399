/*
 * Builds small JSON texts by hand. json_text turns an optional string into a quoted, escaped
 * literal, or null when there is none. json_error wraps a message in that form inside an
 * {"error":...} object.
 */
#include "tools/wendaro-dev/json_text.hpp"

#include <cstdio>

namespace wendaro::dev {

std::string json_text(const std::optional<std::string>& text) {
    if (!text) return "null";
    std::string out = "\"";
    // Each byte is read as unsigned char so bytes 0x80 and up compare above 0x20. They pass
    // through unchanged, which leaves UTF-8 as it is.
    for (unsigned char c : *text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string json_error(std::string_view text) { return "{\"error\":" + json_text(std::string(text)) + "}"; }

}  // namespace wendaro::dev
