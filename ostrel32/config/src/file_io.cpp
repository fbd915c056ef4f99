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

// Writes `content` into the open stream `out`; the failure's error code.
ost::Result<void, std::error_code> write_all(std::ofstream& out, std::string_view content) {
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) return ost::fail(last_error());
    out.close();
    if (!out) return ost::fail(last_error());
    return {};
}

constexpr std::string_view temp_suffix = ".tmp";

// The name of the temporary file of `target` for process `pid`: "." + file name + "." +
// pid + "." + counter + ".tmp".
std::string temp_prefix(const fs::path& target) { return "." + path_text(target.filename()) + "."; }

// Removes the temporary files that saves of `target` by processes that no longer run left
// behind (a save that was killed before it could put its file in place).
void remove_stale_temps(const fs::path& target) {
    std::error_code ec;
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = temp_prefix(target);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        if (name.size() <= prefix.size() + temp_suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - temp_suffix.size(), temp_suffix.size(), temp_suffix) != 0) {
            continue;
        }
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - temp_suffix.size());
        const std::size_t dot = middle.find('.');
        if (dot == std::string::npos || dot == 0) continue;
        std::uint32_t pid = 0;
        try {
            pid = static_cast<std::uint32_t>(std::stoul(middle.substr(0, dot)));
        } catch (const std::exception&) {
            continue;
        }
        if (pid == platform::current_process_id() || platform::process_alive(pid)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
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

    remove_stale_temps(target);
    static std::atomic<unsigned> counter{0};
    const auto dir = target.parent_path();
    const auto temp_name = temp_prefix(target) + std::to_string(platform::current_process_id()) + "." +
                           std::to_string(counter++) + std::string(temp_suffix);
    const auto temp = dir.empty() ? fs::path(temp_name) : dir / temp_name;

    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
        const std::error_code create_error = last_error();
        // A folder the user may not write, holding a file the user may write: the file is
        // written in place, keeping its own permissions.
        if (exists && is_permission_denied(create_error)) {
            errno = 0;
            std::ofstream in_place(target, std::ios::binary | std::ios::trunc);
            if (!in_place) return ost::fail(last_error());
            return write_all(in_place, content);
        }
        return ost::fail(create_error);
    }
    if (auto written = write_all(out, content); !written) {
        fs::remove(temp, ec);
        return written;
    }
    if (exists) {
        // The new file takes the target's permissions.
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
