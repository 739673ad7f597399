// A tmpfs of a few kilobytes mounted over a fresh folder, to meet a full disk or a read-only
// folder for real (root ignores permission bits, so a chmod would not do). Unmounted when the
// object goes. Needs root; mounted() says whether it worked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace wendaro::test {

class SmallVolume {
public:
    SmallVolume(std::filesystem::path at, std::size_t bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    // Writes a file that takes every free byte.
    void fill();
    // Remounts read-only; false when the system refused.
    bool make_read_only();

private:
    std::filesystem::path path_;
    std::size_t bytes_;
    bool mounted_ = false;
};

}  // namespace wendaro::test
