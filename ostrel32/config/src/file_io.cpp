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

// Writes `bytes` into the existing `file` from `offset` on; the rest of the file stays.
ost::Result<void, std::error_code> write_at(const fs::path& file, std::uintmax_t offset, std::string_view bytes) {
    errno = 0;
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) return ost::fail(last_error());
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    io.flush();
    if (!io) return ost::fail(last_error());
    io.close();
    if (!io) return ost::fail(last_error());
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

ost::Unexpected<WriteError> failed(const std::error_code& ec) { return ost::fail(WriteError{ec, {}}); }

unsigned next_number() {
    static std::atomic<unsigned> counter{0};
    return counter++;
}

// `name` in the folder of `target`.
fs::path beside(const fs::path& target, const std::string& name) {
    const auto dir = target.parent_path();
    return dir.empty() ? fs::path(name) : dir / name;
}

// Writes `content` into the new file `file`; the failure's error code, with nothing left.
ost::Result<void, std::error_code> write_new(const fs::path& file, std::string_view content) {
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return ost::fail(last_error());
    auto written = write_all(out, content);
    if (!written) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    return written;
}

// Keeps `old` (the content of `file`) in a new file of its own: beside `file` as file name
// + "." + pid + "." + counter + ".old", or under that name in the temporary folder where
// the file's folder refuses it. The copy's path, or the error of the copy beside the file.
ost::Result<fs::path, std::error_code> keep_old_content(const fs::path& file, std::string_view old) {
    const std::string name = path_text(file.filename()) + "." + std::to_string(platform::current_process_id()) +
                             "." + std::to_string(next_number()) + ".old";
    const fs::path next_to_it = beside(file, name);
    auto written = write_new(next_to_it, old);
    if (written) return next_to_it;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec && write_new(temp / name, old)) return temp / name;
    return ost::fail(written.error());
}

}  // namespace

const std::error_category& refusal_category() {
    class Category : public std::error_category {
    public:
        const char* name() const noexcept override { return "file_io"; }
        std::string message(int code) const override {
            switch (static_cast<Refusal>(code)) {
                case Refusal::NotRegularFile: return "not a regular file";
                case Refusal::TooLarge: return "larger than 16 MiB, far more than any configuration file holds";
            }
            return "refused";
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(Refusal refusal) {
    return std::error_code(static_cast<int>(refusal), refusal_category());
}

std::error_code refusal(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec) return {};  // missing or unreachable: the read tells why
    if (fs::is_directory(status)) return std::make_error_code(std::errc::is_a_directory);
    if (!fs::is_regular_file(status)) return make_error_code(Refusal::NotRegularFile);
    const auto size = fs::file_size(file, ec);
    if (!ec && size > max_file_size) return make_error_code(Refusal::TooLarge);
    return {};
}

ost::Result<std::string, std::error_code> read_file(const fs::path& file) {
    // Devices and pipes are never opened: a pipe would block the open itself.
    if (const std::error_code refused = refusal(file)) return ost::fail(refused);
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ost::fail(last_error());
    std::string content;
    char buffer[16384];
    while (in) {
        errno = 0;
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        // A file that grew since it was measured is cut off at the limit.
        if (content.size() > max_file_size) return ost::fail(make_error_code(Refusal::TooLarge));
    }
    if (in.bad()) return ost::fail(last_error());
    return content;
}

ost::Result<void, WriteError> replace_file(const fs::path& file, std::string_view content) {
    std::error_code ec;
    fs::path target = file;
    // Write through a link to the file it names, keeping the link.
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        auto resolved = fs::canonical(file, ec);
        if (!ec) target = resolved;
    }

    const bool exists = fs::exists(fs::status(target, ec));
    if (exists) {
        if (fs::is_directory(target, ec)) return failed(std::make_error_code(std::errc::is_a_directory));
        // The target must be writable itself: a write-protected file is not replaced.
        errno = 0;
        std::ofstream probe(target, std::ios::binary | std::ios::in | std::ios::out);
        if (!probe) return failed(last_error());
    }

    remove_stale_temps(target);
    const auto temp = beside(target, temp_prefix(target) + std::to_string(platform::current_process_id()) + "." +
                                         std::to_string(next_number()) + std::string(temp_suffix));

    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
        const std::error_code create_error = last_error();
        // A folder the user may not write, holding a file the user may write: the file is
        // written in place, keeping its own permissions.
        if (exists && is_permission_denied(create_error)) return write_in_place(target, content);
        return failed(create_error);
    }
    if (auto written = write_all(out, content); !written) {
        fs::remove(temp, ec);
        return failed(written.error());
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
        return failed(rename_error);
    }
    return {};
}

const InPlaceWriter& system_writer() {
    static const InPlaceWriter writer{
        write_at,
        [](const fs::path& file, std::uintmax_t size) {
            std::error_code ec;
            fs::resize_file(file, size, ec);
            return ec;
        },
    };
    return writer;
}

ost::Result<void, WriteError> write_in_place(const fs::path& file, std::string_view content,
                                             const InPlaceWriter& writer) {
    // The old content stays in memory until the new one is whole, to be put back.
    auto old = read_file(file);
    if (!old) return failed(old.error());
    const std::uintmax_t old_size = old->size();

    // And on disk, for the case that putting it back fails too.
    auto kept = keep_old_content(file, *old);
    if (!kept) return failed(kept.error());
    const fs::path copy = std::move(*kept);
    const auto done = [&copy](ost::Result<void, WriteError> result) {
        std::error_code ignored;
        fs::remove(copy, ignored);
        return result;
    };

    // Make sure of the space first: the file grows behind its old content by empty lines,
    // which leave it meaning what it meant. Where that fails, it shrinks back.
    if (content.size() > old_size) {
        auto grown = writer.write_at(file, old_size, std::string(content.size() - old_size, '\n'));
        if (!grown) {
            // Only empty lines were added: the file means what it meant, cut back or not.
            (void)writer.resize(file, old_size);
            return done(failed(grown.error()));
        }
    }
    auto written = writer.write_at(file, 0, content);
    if (written && content.size() < old_size) {
        if (const std::error_code ec = writer.resize(file, content.size())) written = ost::fail(ec);
    }
    if (written) return done({});

    auto restored = writer.write_at(file, 0, *old);
    const std::error_code cut = writer.resize(file, old_size);
    if (restored && !cut) return done(failed(written.error()));
    // The copy stays: it is all that is sure to hold the old content now.
    return ost::fail(WriteError{written.error(), copy});
}

bool is_permission_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

std::string error_text(const WriteError& error) {
    std::string text = error_text(error.code);
    if (!error.old_content.empty()) {
        text += "; the file may be damaged, its old content is kept in " + path_text(error.old_content);
    }
    return text;
}

}  // namespace ostrel32::config::file_io
