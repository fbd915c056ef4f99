/*
 * Wraps errno, its text and close for the platform layer; last_error must be called before another
 * call overwrites errno.
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/handle.hpp"
#include "platform/sync.hpp"

namespace platform {

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

std::string error_text(std::uint32_t code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (" + std::to_string(code) + ")";
}

void close_native_handle(NativeHandle handle) { ::close(handle); }

}  // namespace platform
