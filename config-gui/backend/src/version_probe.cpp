// The RP1210 library's version read by loading it for a moment, the driver library's
// version, and the INI file's Version value.

#include "ostedit/version_probe.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "config/config_reader.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/system.hpp"
#include "platform/utf8.hpp"

namespace ostedit {

namespace {

// The two version functions of the RP1210 interface (stdcall on 32-bit Windows).
#if defined(_WIN32) && !defined(_WIN64)
#define OSTEDIT_RP1210_CALL __stdcall
#else
#define OSTEDIT_RP1210_CALL
#endif
using ReadVersionFn = void(OSTEDIT_RP1210_CALL*)(char* dll_major, char* dll_minor, char* api_major,
                                                 char* api_minor);
using ReadDetailedVersionFn = std::int16_t(OSTEDIT_RP1210_CALL*)(std::int16_t client_id, char* api_version,
                                                                 char* dll_version, char* firmware_version);

// The fixed size of each version text of the interface.
constexpr std::size_t version_text_size = 17;

// One byte taken as the code point of one character, in UTF-8.
void append_byte_as_character(std::string& text, char byte) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else {
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Loads `library`, reads its version text and unloads it; `loaded` tells whether it was
// loaded at all.
std::optional<std::string> probe_library(const std::filesystem::path& library, bool& loaded_once) {
    ost::Result<platform::SharedLibrary> loaded =
        platform::SharedLibrary::load(library, platform::LibrarySearch::ProgramAndSystem);
    if (!loaded) return std::nullopt;
    loaded_once = true;
    platform::SharedLibrary& rp1210 = *loaded;  // unloaded when it goes out of scope
    const auto read_version = rp1210.function<ReadVersionFn>("RP1210_ReadVersion");
    const auto read_detailed = rp1210.function<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion");
    if (read_version == nullptr || read_detailed == nullptr) return std::nullopt;

    // The library writes its version texts even for a client that is not connected, so
    // the answer is not looked at; an uninitialised library writes nothing.
    std::array<char, version_text_size> dll{};
    (void)read_detailed(0, nullptr, dll.data(), nullptr);
    std::string text = version_buffer_text(dll.data(), dll.size());

    if (text.empty()) {
        char dll_major = 0, dll_minor = 0, api_major = 0, api_minor = 0;
        read_version(&dll_major, &dll_minor, &api_major, &api_minor);
        // A call that wrote nothing names no version.
        if (dll_major == 0 || dll_minor == 0) return std::nullopt;
        append_byte_as_character(text, dll_major);
        text.push_back('.');
        append_byte_as_character(text, dll_minor);
    }
    rp1210.unload();
    return text;
}

}  // namespace

std::string version_buffer_text(const char* buffer, std::size_t size) {
    const void* end = std::memchr(buffer, 0, size);
    const std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) : size;
    return platform::utf8::lossy(std::string_view(buffer, length));
}

std::mutex& driver_setup_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> read_rp1210_dll_version(const std::filesystem::path& library) {
    // The program's own driver calls wait while the library holds and then ends the
    // driver's set-up.
    std::lock_guard setup(driver_setup_mutex());
    bool loaded = false;
    std::optional<std::string> text = probe_library(library, loaded);
    // The library's unloading ends the driver library's set-up for the whole process; it is
    // set up again for the program's own use.
    if (loaded) obInitializeLibrary();
    return text;
}

std::uint32_t driver_version() {
    std::lock_guard setup(driver_setup_mutex());
    (void)ostbus::NetworkSystem::instance();  // sets the driver library up once per process
    return obGetVersionEx(obVERSION_DRIVER);
}

ost::Result<std::optional<std::string>> read_config_version(const std::string& path) {
    ostrel32::config::VendorConfig vendor;
    if (ost::Status read = ostrel32::config::read_vendor_config(vendor, path); !read) {
        return ost::fail(std::move(read).error());
    }
    if (!vendor.vendor) return std::optional<std::string>();
    return std::optional<std::string>(vendor.vendor->version);
}

}  // namespace ostedit
