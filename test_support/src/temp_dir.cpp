/*
 * Creates a uniquely named directory, lets tests write and read files byte for byte, and deletes
 * the whole tree on destruction.
 */
#include "test_support/temp_dir.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/system.hpp"

namespace ost_test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates concurrent programs, the counter separates objects within one,
        // and the random part avoids leftovers from an earlier process with the same id.
        auto candidate = base / ("ost-test-" + std::to_string(platform::current_process_id()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(random() % 1000000));
        std::error_code ec;
        // True only when this call made the directory, so an existing one is never adopted and
        // later deleted; otherwise the next name is tried.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    const auto file = path_ / std::filesystem::path(std::string(name));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace ost_test
