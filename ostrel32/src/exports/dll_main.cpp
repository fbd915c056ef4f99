// The library's entry for the loader. Nothing is done when the library is loaded; when it
// leaves the process, process_detach() says what is done for an explicit unload and what
// for the end of the process.

#include "platform/library_lifetime.hpp"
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

// The process is ending. Set by the destructor of a static object of this library: for a
// library loaded at run time such destructors run with the exit handlers when the process
// ends, before the libraries' destructor functions, and after them when the library is
// unloaded explicitly. That does not hold for a library that the program was linked with,
// whose static destructors run from the loader's finaliser after its destructor functions;
// there the handler that the application's first call registered says it
// (platform::process_ending). One of the two is there for every library that was called.
volatile bool g_process_exiting = false;

struct ExitWatch {
    ~ExitWatch() { g_process_exiting = true; }
};
ExitWatch g_exit_watch;

__attribute__((destructor)) void ostrel32_unloaded() {
    const bool exiting = g_process_exiting || platform::process_ending();
    ostrel32::process_detach(exiting ? ostrel32::DetachKind::ProcessExit : ostrel32::DetachKind::Unload);
}

}  // namespace

#endif
