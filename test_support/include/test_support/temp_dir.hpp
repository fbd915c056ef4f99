#pragma once
// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace ost_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` byte for byte into `name` below the directory; returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;
    // Reads a whole file byte for byte.
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace ost_test
