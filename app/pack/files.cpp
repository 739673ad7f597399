/*
 * Reads a whole file into a string, or writes bytes over a file after creating its folder, turning
 * each stream or folder failure into an Error that names the path.
 */
#include "app/pack/files.hpp"

#include <fstream>
#include <sstream>

namespace wendaro::pack {

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot read " + path.string()};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Error{"cannot read " + path.string()};
    return Result<std::string>(boost::system::in_place_value, std::move(text).str());
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // A bare name is written in the working folder, which is there already.
    if (const auto dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        // The error_code form reports failure as an Error instead of throwing; a folder that
        // already exists is not an error.
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error{"cannot create " + dir.string() + ": " + ec.message()};
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the buffer, so a failed open, write or flush all show in
    // the stream state.
    out.close();
    if (!out) return Error{"cannot write " + path.string()};
    return {};
}

}  // namespace wendaro::pack
