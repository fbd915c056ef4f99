#include "file_io.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/new_file.hpp"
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
constexpr std::string_view old_suffix = ".old";

// The folder of `file`.
fs::path folder_of(const fs::path& file) {
    const auto dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The names of the files that a save of `target` makes carry the saving process's id, so
// that those of ended saves can be told apart, then a random part, so that nobody can
// guess or hold them beforehand: the temporary file "." + file name + "." + pid + "." +
// random + ".tmp" beside the target, the copy of the old content of an in-place write
// file name + "." + pid + "." + random + ".old" beside the file. A copy in the temporary
// folder, which files of that name in other folders share, also carries the mark of the
// file's full path between the pid and the random part.
std::string temp_prefix(const fs::path& target) {
    return "." + path_text(target.filename()) + "." + std::to_string(platform::current_process_id()) + ".";
}
std::string old_prefix(const fs::path& target) {
    return path_text(target.filename()) + "." + std::to_string(platform::current_process_id()) + ".";
}

// The mark of `file`'s full path in the names of its copies in the temporary folder: the
// 64-bit FNV-1a hash of the path (links resolved) as 16 hexadecimal digits.
std::string path_mark(const fs::path& file) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(file, ec);
    if (ec) full = fs::absolute(file, ec).lexically_normal();
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const char c : path_text(full)) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return fmt::format("{:016x}", hash);
}

// Which files of a folder a save of one file left behind: named `prefix` + pid + "." +
// (`mark` + "." where there is one) + random part + `suffix`.
struct LeftBehind {
    std::string prefix;
    std::string_view suffix;
    std::optional<std::string> mark;
    // Only files this user owns: in a folder that others write too.
    bool own_only = false;
};

// The pid of a process that made `name` as `kind` describes; none when `name` is not such
// a file.
std::optional<std::uint32_t> maker_pid(const std::string& name, const LeftBehind& kind) {
    const std::string& prefix = kind.prefix;
    const std::string_view suffix = kind.suffix;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
    // The pid in decimal, the mark, then the random part (a counter in earlier versions)
    // in hexadecimal digits: nothing else of the folder is taken for such a file.
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view digits = middle.substr(0, dot);
    std::string_view rest = middle.substr(dot + 1);
    if (kind.mark) {
        if (rest.size() <= kind.mark->size() || rest.compare(0, kind.mark->size(), *kind.mark) != 0 ||
            rest[kind.mark->size()] != '.') {
            return std::nullopt;
        }
        rest.remove_prefix(kind.mark->size() + 1);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    // Whole: a number beyond the range of process ids names no process.
    std::uint64_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() ||
        pid > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(pid);
}

// Removes from `folder` the files of `kind` that saves by processes that no longer run
// left behind (a save that was killed before it could remove them). Only regular files
// are removed: a link at such a name stays, and what it names is never touched.
void remove_stale(const fs::path& folder, const LeftBehind& kind) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = maker_pid(path_text(it->path().filename()), kind);
        if (!pid || *pid == platform::current_process_id() || platform::process_alive(*pid)) continue;
        std::error_code status_error;
        if (!fs::is_regular_file(it->symlink_status(status_error)) || status_error) continue;
        if (kind.own_only && !platform::owned_by_this_user(it->path())) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

void remove_stale_temps(const fs::path& target) {
    remove_stale(folder_of(target), LeftBehind{"." + path_text(target.filename()) + ".", temp_suffix});
}

// Copies of old content that ended in-place writes left beside `file` or in the temporary
// folder. Swept once `file` has been written whole again, so that a copy an earlier write
// kept because the file may have been damaged stays while the file still needs it. In the
// temporary folder only this user's copies made for this very file go (a copy there
// without the mark of its file's path, from an earlier version, stays: it may be
// another file's).
void remove_stale_old_copies(const fs::path& file) {
    const std::string prefix = path_text(file.filename()) + ".";
    remove_stale(folder_of(file), LeftBehind{prefix, old_suffix});
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) remove_stale(temp, LeftBehind{prefix, old_suffix, path_mark(file), true});
}

ost::Unexpected<WriteError> failed(const std::error_code& ec) { return ost::fail(WriteError{ec, {}}); }

// Writes `content` into a new file of `folder` named `prefix`, a random part and `suffix`,
// readable by its owner only; the open file, or the failure's error code with nothing left.
ost::Result<platform::NewFile, std::error_code> write_new(const fs::path& folder, const std::string& prefix,
                                                          std::string_view suffix, std::string_view content) {
    auto file = platform::NewFile::create(folder, prefix, suffix);
    if (!file) return ost::fail(file.error());
    if (const std::error_code written = file->write(content)) {
        (void)file->close();
        std::error_code ignored;
        fs::remove(file->path(), ignored);
        return ost::fail(written);
    }
    return std::move(*file);
}

// Keeps `old` (the content of `file`) in a new file of its own, beside `file` or, where the
// file's folder refuses it, in the temporary folder. The copy's path, or the error of the
// copy beside the file.
ost::Result<fs::path, std::error_code> keep_old_content(const fs::path& file, std::string_view old) {
    const std::string prefix = old_prefix(file);
    const auto close = [](platform::NewFile& copy) -> ost::Result<fs::path, std::error_code> {
        if (const std::error_code closed = copy.close()) {
            std::error_code ignored;
            fs::remove(copy.path(), ignored);
            return ost::fail(closed);
        }
        return copy.path();
    };
    auto next_to_it = write_new(folder_of(file), prefix, old_suffix, old);
    if (next_to_it) return close(*next_to_it);
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) {
        if (auto in_temp = write_new(temp, temp_folder_copy_prefix(file, platform::current_process_id()), old_suffix,
                                     old)) {
            if (auto closed = close(*in_temp)) return closed;
        }
    }
    return ost::fail(next_to_it.error());
}

}  // namespace

std::string temp_folder_copy_prefix(const fs::path& file, std::uint32_t pid) {
    return path_text(file.filename()) + "." + std::to_string(pid) + "." + path_mark(file) + ".";
}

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
    if (!ec && too_large(size)) return make_error_code(Refusal::TooLarge);
    return {};
}

ost::Result<std::string, std::error_code> read_file(const fs::path& file) {
    // Devices and pipes are never opened: a pipe would block the open itself.
    if (const std::error_code refused = refusal(file)) return ost::fail(refused);
    auto content = platform::read_whole_file(file, max_file_size);
    if (!content) return ost::fail(content.error());
    // A file that grew since it was measured is cut off at the limit.
    if (too_large(content->size())) return ost::fail(make_error_code(Refusal::TooLarge));
    return std::move(*content);
}

ost::Result<void, WriteError> replace_file(const fs::path& file, std::string_view content) {
    // Nothing is written that its readers would refuse.
    if (too_large(content.size())) return failed(make_error_code(Refusal::TooLarge));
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
        if (const std::error_code refused = platform::check_writable(target)) return failed(refused);
    }

    remove_stale_temps(target);
    auto temp = write_new(folder_of(target), temp_prefix(target), temp_suffix, content);
    if (!temp) {
        // A folder the user may not write, holding a file the user may write: the file is
        // written in place, keeping its own permissions.
        if (exists && is_permission_denied(temp.error())) return write_in_place(target, content);
        return failed(temp.error());
    }
    if (const std::error_code replace_error = temp->replace(target)) {
        (void)temp->close();
        fs::remove(temp->path(), ec);
        return failed(replace_error);
    }
    remove_stale_old_copies(target);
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
    if (written) {
        remove_stale_old_copies(file);
        return done({});
    }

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
