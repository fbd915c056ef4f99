// The system services of the back end on Windows: the program's own file, the shell's
// "runas" execution that asks the user for administrator rights, and the shell's opening
// of a file with its default application.

#include "ostedit/os_services.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "ostedit/elevated_save.hpp"
#include "platform/handle.hpp"
#include "platform/new_file.hpp"
#include "platform/sync.hpp"
#include "platform/wide_text.hpp"

namespace ostedit {

namespace fs = std::filesystem;

namespace {

ost::Unexpected<ost::Error> last_failure() {
    const DWORD code = ::GetLastError();
    return ost::fail(static_cast<std::int32_t>(code), platform::error_text(code));
}

class RunasLauncher : public ElevatedLauncher {
public:
    ost::Result<ProgramExit> run_elevated(const fs::path& program, const std::vector<std::string>& arguments) override {
        const std::wstring file = program.wstring();
        const std::wstring parameters = platform::widen(windows_parameters(arguments));
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;  // 0x40: the process handle stays open for us
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.lpDirectory = nullptr;
        info.nShow = SW_HIDE;
        if (!::ShellExecuteExW(&info)) {
            const DWORD code = ::GetLastError();  // ERROR_CANCELLED when the user declines
            return ost::fail(static_cast<std::int32_t>(code), platform::error_text(code));
        }
        if (info.hProcess == nullptr) return ost::fail(-1, "Failed to get CLI tool process handle");
        const platform::OwnedHandle process(info.hProcess);
        ::WaitForSingleObject(process.get(), INFINITE);
        DWORD exit_code = 0;
        if (!::GetExitCodeProcess(process.get(), &exit_code)) {
            const DWORD code = ::GetLastError();
            return ost::fail(static_cast<std::int32_t>(code),
                             fmt::format("Failed to verify successful save: {}", platform::error_text(code)));
        }
        return ProgramExit{static_cast<std::uint32_t>(exit_code), {}};
    }
};

class ShellOpener : public DocumentOpener {
public:
    ost::Status open(const fs::path& file) override {
        const std::wstring path = file.wstring();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // The hand-over is complete when the call returns; no dialog of the shell's own.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = nullptr;  // the file's default action
        info.lpFile = path.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!::ShellExecuteExW(&info)) {
            const DWORD code = ::GetLastError();
            return ost::fail(static_cast<std::int32_t>(code), platform::error_text(code));
        }
        return {};
    }
};

}  // namespace

ost::Result<fs::path> running_program_file() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            const DWORD code = ::GetLastError();
            return ost::fail(static_cast<std::int32_t>(code), platform::error_text(code));
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768) return ost::fail(-1, platform::error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::ostream& reserve_standard_output() {
    std::cout.flush();
    std::fflush(stdout);
    const int out = _fileno(stdout), err = _fileno(stderr);
    if (out < 0 || err < 0) return std::cout;  // no console streams at all
    const int page = ::_dup(out);
    if (page < 0) return std::cout;
    if (::_dup2(err, out) != 0) {
        ::_close(page);
        return std::cout;
    }
    // Libraries loaded later take their standard output from the process's handle.
    ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
    ::_setmode(page, _O_BINARY);  // line feeds as they are
    static auto* const buffer = new __gnu_cxx::stdio_filebuf<char>(page, std::ios::out | std::ios::binary);
    static auto* const stream = new std::ostream(buffer);
    return *stream;
}

ost::Result<PrivateFile> PrivateFile::create(std::string_view content) {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return last_failure();
    if (length >= folder.size()) return ost::fail(-1, platform::error_text(ERROR_INSUFFICIENT_BUFFER));
    folder.resize(length);

    // Reading for the administrators too, as whom the elevated program runs (perhaps under
    // another account).
    auto file = platform::NewFile::create(fs::path(folder), "ostedit-", ".json", platform::ExtraReaders::Administrators);
    if (!file) return ost::fail(file.error().value(), file.error().message());
    PrivateFile made{file->path()};  // removed if the writing fails, once the file is closed
    std::error_code failure = file->write(content);
    if (const std::error_code closed = file->close(); !failure) failure = closed;
    if (failure) return ost::fail(failure.value(), failure.message());
    return made;
}

std::unique_ptr<ElevatedLauncher> system_elevated_launcher() { return std::make_unique<RunasLauncher>(); }

std::unique_ptr<DocumentOpener> system_document_opener() { return std::make_unique<ShellOpener>(); }

}  // namespace ostedit
