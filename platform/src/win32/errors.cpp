/*
 * Turns Windows error codes into readable text and closes native handles for the platform layer.
 */
#include <windows.h>

#include "platform/handle.hpp"
#include "platform/sync.hpp"

namespace platform {

std::uint32_t last_error() { return ::GetLastError(); }

std::string error_text(std::uint32_t code) {
    char buffer[512] = {};
    // Inserts are ignored because no arguments are passed for them. On failure the length is 0,
    // leaving only the "(os error N)" part with the number.
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                          0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

void close_native_handle(NativeHandle handle) { ::CloseHandle(handle); }

}  // namespace platform
