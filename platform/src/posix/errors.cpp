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

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

OwnedHandle::~OwnedHandle() { reset(); }

NativeHandle OwnedHandle::release() {
    const NativeHandle handle = handle_;
    handle_ = invalid_handle;
    return handle;
}

void OwnedHandle::reset(NativeHandle handle) {
    if (handle_ != invalid_handle) ::close(handle_);
    handle_ = handle;
}

}  // namespace platform
