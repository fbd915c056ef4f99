#pragma once
// The system's function that gives back one reference to a loaded library, called with the
// handle alone and answering 0 when it did: dlclose on POSIX; on Windows the loader's own
// LdrUnloadDll (FreeLibrary answers TRUE). Null when the system has none such.

namespace platform::detail {

void* library_unload_function() noexcept;

}  // namespace platform::detail
