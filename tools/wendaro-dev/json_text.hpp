// Small JSON pieces for the developer tool's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendaro::dev {

// A JSON string literal, or null when there is no text.
std::string json_text(const std::optional<std::string>& text);

// {"error": text}, printed by a sub-command that fails.
std::string json_error(std::string_view text);

}  // namespace wendaro::dev
