#include "file_io.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>

#include "platform/system.hpp"

namespace ostrel32::config::file_io {

namespace fs = std::filesystem;

namespace {

// errno of the failed stream operation just before, or a generic input/output error.
std::error_code last_error() {
    const int e = errno;
    if (e != 0) return std::error_code(e, std::generic_category());
    return std::make_error_code(std::errc::io_error);
}

std::string path_text(const fs::path& p) {
    try {
        const auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        return {};
    }
}

}  // namespace

ost::Result<std::string, std::error_code> read_file(const fs::path& file) {
    std::error_code ec;
    if (fs::is_directory(file, ec)) return ost::fail(std::make_error_code(std::errc::is_a_directory));
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ost::fail(last_error());
    std::string content;
    char buffer[16384];
    while (in) {
        errno = 0;
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return ost::fail(last_error());
    return content;
}

ost::Result<void, std::error_code> replace_file(const fs::path& file, std::string_view content) {
    std::error_code ec;
    fs::path target = file;
    // Write through a link to the file it names, keeping the link.
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        auto resolved = fs::canonical(file, ec);
        if (!ec) target = resolved;
    }

    const bool exists = fs::exists(fs::status(target, ec));
    if (exists) {
        if (fs::is_directory(target, ec)) return ost::fail(std::make_error_code(std::errc::is_a_directory));
        // The target must be writable itself: a write-protected file is not replaced.
        errno = 0;
        std::ofstream probe(target, std::ios::binary | std::ios::in | std::ios::out);
        if (!probe) return ost::fail(last_error());
    }

    static std::atomic<unsigned> counter{0};
    const auto dir = target.parent_path();
    const auto temp_name = "." + path_text(target.filename()) + "." +
                           std::to_string(platform::current_process_id()) + "." +
                           std::to_string(counter++) + ".tmp";
    const auto temp = dir.empty() ? fs::path(temp_name) : dir / temp_name;

    {
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return ost::fail(last_error());
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            auto err = last_error();
            out.close();
            fs::remove(temp, ec);
            return ost::fail(err);
        }
        out.close();
        if (!out) {
            auto err = last_error();
            fs::remove(temp, ec);
            return ost::fail(err);
        }
    }
    if (exists) {
        // Keep the target's permissions (best effort).
        auto perms = fs::status(target, ec).permissions();
        if (!ec) fs::permissions(temp, perms, ec);
    }
    std::error_code rename_error;
    fs::rename(temp, target, rename_error);
    if (rename_error) {
        fs::remove(temp, ec);
        return ost::fail(rename_error);
    }
    return {};
}

bool is_permission_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace ostrel32::config::file_io
