#include "platform/library_lifetime.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "library_unload.hpp"
#include "platform/releasing_export.hpp"
#include "platform/system.hpp"

namespace platform {
namespace {

std::mutex g_mutex;
// Allocated at the first registration; like the objects, never destroyed at process end.
std::vector<std::function<void()>>* g_releases = nullptr;

std::mutex g_hold_mutex;
std::size_t g_holds = 0;                  // guarded by g_hold_mutex
SharedLibrary* g_self_reference = nullptr;  // guarded by g_hold_mutex; held while g_holds > 0
// A reference of the library on itself that is never given back; guarded by g_hold_mutex.
SharedLibrary* g_pinned = nullptr;
bool g_pin_tried = false;  // guarded by g_hold_mutex

// Export frames alive on this thread, and the library's last reference that a hold released
// inside them left for the outermost one to give back.
thread_local int t_frames = 0;
thread_local SharedLibrary* t_last_reference = nullptr;

std::atomic<bool> g_process_ending{false};

// Its destructor marks the end of the process. The one object is built at the first call
// of the application, and building it registers its destructor with the process's exit
// handlers (tied to this library), which run in the reverse order of registration:
// - At the end of the process the exit handlers registered while the program ran come
//   first, the dynamic loader's own finaliser last, since it was registered as the program
//   started, before its own constructors and main; that finaliser runs the destructor
//   functions of every library, whether linked or loaded. A handler registered by a call of
//   the application thus sets the flag before any destructor function of this library runs.
//   (One registered while the linked libraries are loaded, earlier still, would run only
//   after them: that is why the registration waits for the application's first call.)
// - When the library is unloaded, the handlers tied to it run with its static destructors,
//   which come after its destructor functions: the flag is still clear when they ask, and no
//   handler is left behind that would call into code that is gone.
struct EndOfProcessWatch {
    ~EndOfProcessWatch() { g_process_ending.store(true); }
};

}  // namespace

LibraryHold::LibraryHold() {
    std::lock_guard lock(g_hold_mutex);
    if (g_holds++ == 0) {
        if (auto self = SharedLibrary::holding_this_code()) g_self_reference = new SharedLibrary(std::move(*self));
    }
    held_ = true;
}

LibraryHold& LibraryHold::operator=(LibraryHold&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

LibraryHold::~LibraryHold() { release(); }

void LibraryHold::release() noexcept {
    if (!std::exchange(held_, false)) return;
    SharedLibrary* last = nullptr;
    {
        std::lock_guard lock(g_hold_mutex);
        if (--g_holds == 0) last = std::exchange(g_self_reference, nullptr);
    }
    if (last == nullptr) return;
    // Inside an export frame the application may have let go of the library meanwhile, so
    // this may be the reference that keeps it mapped: it is left to the export, which gives
    // it back once it has left the library's code. (When one is left already, that one
    // keeps the library until then, and this one can go now.)
    if (t_frames > 0 && t_last_reference == nullptr) {
        t_last_reference = last;
        return;
    }
    // Outside a frame: the exports that end a client or channel, where the last hold goes,
    // run in one; elsewhere a hold can be the last only when such an export ran at the same
    // time, and the application still holds its own reference while it calls in.
    delete last;
}

LastReferenceFrame::LastReferenceFrame() noexcept { ++t_frames; }

LastReferenceFrame::~LastReferenceFrame() { --t_frames; }

void keep_loaded_until_exit() {
    std::lock_guard lock(g_hold_mutex);
    if (std::exchange(g_pin_tried, true)) return;
    if (auto self = SharedLibrary::holding_this_code()) g_pinned = new SharedLibrary(std::move(*self));
}

namespace {

// Keeps `reference` until the process ends (as keep_loaded_until_exit does with its own).
void keep_until_exit(SharedLibrary* reference) {
    std::lock_guard lock(g_hold_mutex);
    g_pin_tried = true;
    if (g_pinned == nullptr) {
        g_pinned = reference;
        return;
    }
    delete reference;  // the pinned reference keeps the library
}

}  // namespace

void note_application_call() noexcept {
    static EndOfProcessWatch watch;
}

bool process_ending() noexcept { return g_process_ending.load(); }

void release_at_unload(std::function<void()> release) {
    std::lock_guard lock(g_mutex);
    if (g_releases == nullptr) g_releases = new std::vector<std::function<void()>>;
    g_releases->push_back(std::move(release));
}

void release_library_objects() {
    std::vector<std::function<void()>>* releases = nullptr;
    {
        std::lock_guard lock(g_mutex);
        releases = std::exchange(g_releases, nullptr);
    }
    if (releases == nullptr) return;
    for (auto it = releases->rbegin(); it != releases->rend(); ++it) (*it)();
    delete releases;
}

}  // namespace platform

extern "C" {

void* ost_unload_library = platform::detail::library_unload_function();

void* ost_take_last_reference(std::int32_t result) noexcept {
    using namespace platform;
    if (t_frames > 0 || t_last_reference == nullptr) return nullptr;  // not the outermost frame
    SharedLibrary* last = std::exchange(t_last_reference, nullptr);
    if (result != 0 || ost_unload_library == nullptr) {
        // The unload answers 0 in place of the export, which can thus give the reference
        // back only when its own answer is 0 as well. Otherwise the library stays.
        keep_until_exit(last);
        return nullptr;
    }
    void* handle = last->release();
    delete last;
    return handle;
}

}  // extern "C"
