// Whole-file reads and writes for the pack tool.
//
// Thread: none; each call blocks for its file.
#pragma once

#include "platform/base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace wendaro::pack {

Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes bytes to path (creating its folder), replacing what was there.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wendaro::pack
