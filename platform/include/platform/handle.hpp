#pragma once
// The operating system's native handle of a waitable object: a HANDLE on Windows,
// a file descriptor on POSIX.

#include <cstdint>
#include <string>

namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
inline const NativeHandle invalid_handle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle invalid_handle = -1;
#endif

// Last error of the operating system on this thread (GetLastError / errno) and its text.
std::uint32_t last_error();

std::string error_text(std::uint32_t code);

// Closes a native handle (CloseHandle / close); failures are ignored.
void close_native_handle(NativeHandle handle);

}  // namespace platform
