#pragma once
// Process-wide objects of a shared library. They must outlive the static destruction at
// the end of the process (other threads may still use them while it ends), so they are
// never destroyed then; but a library that is unloaded while the process goes on must
// free them, or every load and unload leaks them. Such objects are registered here, and
// the library's unloading releases them.

#include <functional>
#include <utility>

namespace platform {

// Registers `release`, to be run by release_library_objects().
void release_at_unload(std::function<void()> release);

// Runs every registered release, the one registered last first, and forgets them. Only
// the unloading of the library that holds this code calls it; nothing registered may be
// used afterwards.
void release_library_objects();

// The last step of an explicit unload, on the thread that unloads the library. On Windows
// the threads runtime linked into the library keeps a record of every thread that passed
// through it (a duplicate of the thread's handle and an event), and frees it only when the
// thread ends while the library is loaded. The unloading thread lives on after the library,
// so the record would stay for good, one more at every load and unload: the library's
// end-of-thread routines are run for it here instead. Nothing of the library may run on
// this thread afterwards. Does nothing on POSIX, where nothing of the kind is kept.
void end_library_use_on_this_thread() noexcept;

// Keeps the shared library that holds this code loaded while any hold lives, also when the
// application unloads it meanwhile: its clients, channels and threads never run code that
// is gone. The first hold takes a reference of the library on itself, the last one gives
// it back, so once nothing is held an unloading frees everything as before. Code linked
// into a program holds nothing. Moving a hold moves it; a moved-from hold holds nothing.
class LibraryHold {
public:
    LibraryHold();
    LibraryHold(LibraryHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    LibraryHold& operator=(LibraryHold&& other) noexcept;
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;
    ~LibraryHold();

private:
    void release() noexcept;
    bool held_ = false;
};

// Lives in the outermost frame of an export that may let go of the last hold (it
// disconnects or destroys what holds the library; see platform/releasing_export.hpp).
// The application may have let go of the library while the call ran: the last hold then
// keeps it mapped. Released on this thread while a frame lives, that hold does not unload
// the library there and then, as the thread would go on in code that is gone; it leaves the
// library's reference to the export, which gives it back in its very last step.
class LastReferenceFrame {
public:
    LastReferenceFrame() noexcept;
    ~LastReferenceFrame();
    LastReferenceFrame(const LastReferenceFrame&) = delete;
    LastReferenceFrame& operator=(const LastReferenceFrame&) = delete;
};

// Keeps the shared library that holds this code loaded until the process ends, whatever
// unloads it afterwards: for a thread that nobody waits for and that still runs code of
// the library after it has let go of everything that held the library. The library then
// never frees its objects before the end of the process. Code linked into a program pins
// nothing; calling it again changes nothing.
void keep_loaded_until_exit();

// Every call of the application into the library notes itself here, before anything else,
// so that the library's destructor functions can tell the end of the process from an
// unload (see process_ending()). Cheap after the first call; never throws.
void note_application_call() noexcept;

// Whether the end of the process is under way: true once the process's exit handlers have
// come to the handler that the first note_application_call() registered. On POSIX a
// library's destructor functions run both when it is unloaded and when the process ends,
// and the library's own static destructors only after them; this tells the two apart,
// whether the program was linked with the library or loaded it at run time. Windows says
// it itself (DllMain's `reserved`), where this is not needed.
bool process_ending() noexcept;

// Registers `object` to be deleted at the library's unloading and returns it.
template <typename T>
T* kept_until_unload(T* object) {
    release_at_unload([object] { delete object; });
    return object;
}

}  // namespace platform
