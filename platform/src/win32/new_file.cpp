#include "platform/new_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "../new_file_name.hpp"
#include "platform/wide_text.hpp"
#include "platform/sync.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code system_code(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()); }

// A failure of a file operation, a refused permission and a missing file with their
// portable meaning, so that callers recognise them on every system.
std::error_code file_error(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
        default: return system_code(code);
    }
}

// The failures with which Windows answers an operation on a file that another program
// has open without sharing it, or is replacing at this moment.
bool means_in_use(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE;
}

// Memory that the system allocated for us, freed with LocalFree.
class LocalMemory {
public:
    explicit LocalMemory(void* memory) : memory_(memory) {}
    ~LocalMemory() { ::LocalFree(memory_); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

private:
    void* memory_;
};

// The security identifier of the user this process runs as, in its text form.
ost::Result<std::wstring, std::error_code> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return ost::fail(system_code(::GetLastError()));
    const platform::OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(std::max<DWORD>(size, sizeof(TOKEN_USER)));
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        return ost::fail(system_code(::GetLastError()));
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return ost::fail(system_code(::GetLastError()));
    }
    const LocalMemory owned(text);
    return std::wstring(text);
}

// Gives `file` the access rules its folder passes on, as a file created there in the
// usual way has, in place of its own protected ones.
std::error_code take_folder_rules(const fs::path& file) {
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return system_code(::GetLastError());
    std::wstring name = file.wstring();
    const DWORD status = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, &empty, nullptr);
    return status == ERROR_SUCCESS ? std::error_code() : system_code(status);
}

// Gives `file` the access rules of `model`: its own ones, and whether it takes those its
// folder passes on.
std::error_code take_rules_of(const fs::path& model, const fs::path& file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetNamedSecurityInfoW(model.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return file_error(read);
    const LocalMemory owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) return system_code(::GetLastError());
    std::wstring name = file.wstring();
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD written = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    return written == ERROR_SUCCESS ? std::error_code() : file_error(written);
}

// Whether `sid` is the user of this process's token or the owner it gives new objects.
bool is_this_users_sid(PSID sid) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const platform::OwnedHandle token(raw);
    const auto matches = [&](TOKEN_INFORMATION_CLASS what, auto sid_of) {
        DWORD size = 0;
        ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
        if (size == 0) return false;
        std::vector<unsigned char> buffer(size);
        if (!::GetTokenInformation(token.get(), what, buffer.data(), size, &size)) return false;
        return ::EqualSid(sid, sid_of(buffer.data())) != FALSE;
    };
    return matches(TokenUser, [](void* info) { return static_cast<TOKEN_USER*>(info)->User.Sid; }) ||
           matches(TokenOwner, [](void* info) { return static_cast<TOKEN_OWNER*>(info)->Owner; });
}

}  // namespace

bool owned_by_this_user(const fs::path& file) {
    // Opened as the link itself, where it is one, to read who owns it.
    const HANDLE raw = ::CreateFileW(file.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr);
    if (raw == INVALID_HANDLE_VALUE) return false;
    const platform::OwnedHandle handle(raw);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory owned(descriptor);
    return owner != nullptr && is_this_users_sid(owner);
}

ost::Result<NewFile, std::error_code> NewFile::create(const fs::path& folder, std::string_view prefix,
                                                      std::string_view suffix, ExtraReaders readers) {
    // Full access for this user, reading for the administrators where asked, nothing for
    // anybody else, whatever the folder would pass on.
    auto user = current_user_sid();
    if (!user) return ost::fail(user.error());
    std::wstring rules = L"D:P(A;;FA;;;" + *user + L")";
    if (readers == ExtraReaders::Administrators) rules += L"(A;;FR;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return ost::fail(system_code(::GetLastError()));
    }
    const LocalMemory owned_descriptor(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};

    for (int attempt = 0; attempt < detail::new_file_attempts; ++attempt) {
        fs::path name = folder / fs::path(widen(detail::random_file_name(prefix, suffix)));
        // A new file only: whatever holds the name, a file or a link, is never opened.
        const HANDLE raw = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (raw == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            return ost::fail(file_error(code));
        }
        return NewFile(std::move(name), raw);
    }
    return ost::fail(system_code(ERROR_FILE_EXISTS));
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, invalid_handle)) {}

NewFile::~NewFile() { (void)close(); }

std::error_code NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return file_error(::GetLastError());
        if (written == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code NewFile::close() {
    if (handle_ == invalid_handle) return {};
    const HANDLE handle = std::exchange(handle_, invalid_handle);
    return ::CloseHandle(handle) ? std::error_code() : system_code(::GetLastError());
}

std::error_code NewFile::replace(const fs::path& target) {
    if (const std::error_code closed = close()) return closed;
    const std::wstring from = path_.wstring();
    const std::wstring to = target.wstring();

    // The target's access rules pass to this file first; a new target gets those of its
    // folder, as any file made there. (ReplaceFileW would keep them too, but it leaves a
    // moment without the target, in which readers find no file.)
    const std::error_code rules = ::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES
                                      ? take_rules_of(target, path_)
                                      : take_folder_rules(path_);
    if (rules) return rules;

    return retry_while_in_use([&] {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::error_code();
        const DWORD code = ::GetLastError();
        // The caller made sure that the target may be written and its folder took this
        // file: a refusal here is another program having the target open, or replacing it.
        return means_in_use(code) || code == ERROR_ACCESS_DENIED ? in_use_error() : file_error(code);
    });
}

std::error_code check_writable(const fs::path& file) {
    const std::wstring name = file.wstring();
    return retry_while_in_use([&] {
        const HANDLE raw = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            return means_in_use(code) ? in_use_error() : file_error(code);
        }
        ::CloseHandle(raw);
        return std::error_code();
    });
}

ost::Result<std::string, std::error_code> read_whole_file(const fs::path& file, std::uintmax_t limit) {
    const std::wstring name = file.wstring();
    HANDLE raw = INVALID_HANDLE_VALUE;
    const std::error_code opened = retry_while_in_use([&] {
        // Sharing deletion too: a reader never keeps a writer from replacing the file.
        raw = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw != INVALID_HANDLE_VALUE) return std::error_code();
        const DWORD code = ::GetLastError();
        return means_in_use(code) ? in_use_error() : file_error(code);
    });
    if (opened) return ost::fail(opened);
    const platform::OwnedHandle handle(raw);
    std::string content;
    char buffer[16384];
    while (content.size() <= limit) {
        DWORD got = 0;
        if (!::ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr)) return ost::fail(file_error(::GetLastError()));
        if (got == 0) break;
        content.append(buffer, got);
    }
    return content;
}

}  // namespace platform
