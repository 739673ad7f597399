/*
 * Makes a uniquely named folder under the system temporary folder with mkdtemp, which replaces the
 * six X's. The destructor removes it recursively and ignores errors so that it never throws. The
 * file helpers throw std::runtime_error when a file cannot be read, or opened for writing.
 */
#include "tests/support/temp_dir.hpp"

#include "platform/os/files.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace wendaro::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    auto content = read_whole_file(p);
    if (!content) throw std::runtime_error("cannot read " + p.string() + ": " + content.error().text);
    return std::move(*content);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
}

}  // namespace wendaro::test
