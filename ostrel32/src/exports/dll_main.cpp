// The library's entry for the loader. Nothing is done when the library is loaded; when it
// leaves the process, process_detach() says what is done for an explicit unload and what
// for the end of the process.

#include "process/initialize.hpp"

#ifdef _WIN32

namespace {
constexpr unsigned long dll_process_detach = 0;
}

// BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID), spelled without the system headers.
extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long reason, void* reserved) {
    if (reason == dll_process_detach) {
        // A non-null `reserved` means the process is ending: its other threads are gone and
        // other libraries may have been detached already.
        ostrel32::process_detach(reserved != nullptr ? ostrel32::DetachKind::ProcessExit
                                                     : ostrel32::DetachKind::Unload);
    }
    return 1;  // TRUE for every reason
}

#else

namespace {

// The process is ending. Set by the destructor of a static object of this library: when
// the process ends, such destructors run with the exit handlers, before the libraries'
// destructor functions; when the library is unloaded explicitly, they run after them.
// So the flag tells the two apart when ostrel32_unloaded() runs.
volatile bool g_process_exiting = false;

struct ExitWatch {
    ~ExitWatch() { g_process_exiting = true; }
};
ExitWatch g_exit_watch;

__attribute__((destructor)) void ostrel32_unloaded() {
    ostrel32::process_detach(g_process_exiting ? ostrel32::DetachKind::ProcessExit
                                               : ostrel32::DetachKind::Unload);
}

}  // namespace

#endif
