#pragma once
// The services of the operating system that the back end needs beyond the platform layer:
// the running program's own file, starting a program with administrator rights and waiting
// for it, a private temporary file for what that program reads, and handing a file to the
// system's default application. Each system has its own implementation (src/win32,
// src/posix); the back end reaches them through the interfaces below, so tests can stand
// in for them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ostedit {

// The full path of the running program's file, or the system's error text.
ost::Result<std::filesystem::path> running_program_file();

// Keeps the program's standard output for the page's messages of the line host alone:
// answers a stream on the original standard output, which from then on leads to standard
// error for everything else in the process (the RP1210 library, loaded for the version
// probe, prints its own failures on standard output). Called once, before anything else
// writes; when the streams cannot be rearranged, answers std::cout.
std::ostream& reserve_standard_output();

// How a program started by the launcher ended.
struct ProgramExit {
    std::uint32_t code = 0;
    // What it wrote on its error output, where the launcher can hear it (not through the
    // Windows shell's elevated start); empty otherwise.
    std::string error_output;
};

// Starts a program with administrator rights and waits for it.
class ElevatedLauncher {
public:
    virtual ~ElevatedLauncher() = default;

    // Starts `program` with `arguments` (each one argument of its command line; no shell
    // reads them), asking the user for administrator rights, without a window, and waits
    // for it to end without a time limit. Answers how it ended, or the failure's text.
    virtual ost::Result<ProgramExit> run_elevated(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments) = 0;
};

// A file in the system's temporary folder that only this user may read (on Windows also the
// administrators, as whom the elevated program may run), removed with its owner on every
// path. It carries what is too long for a command line to a program started by the
// launcher.
class PrivateFile {
public:
    // Creates a new file of that kind, under a name no other file has, holding `content`.
    static ost::Result<PrivateFile> create(std::string_view content);

    PrivateFile(PrivateFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFile& operator=(PrivateFile&&) = delete;
    PrivateFile(const PrivateFile&) = delete;
    ~PrivateFile() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;  // empty once moved from
};

// Opens files with the system's default application.
class DocumentOpener {
public:
    virtual ~DocumentOpener() = default;

    // Hands `file` to the system's default application and returns without waiting for
    // it; the failure's text otherwise.
    virtual ost::Status open(const std::filesystem::path& file) = 0;
};

// The system's own: on Windows the shell's "runas" execution and its default-application
// opening; elsewhere, where there is no such prompt, the program runs with the user's own
// rights, and files are handed to xdg-open.
std::unique_ptr<ElevatedLauncher> system_elevated_launcher();
std::unique_ptr<DocumentOpener> system_document_opener();

}  // namespace ostedit
