#include "platform/library_lifetime.hpp"

#include <mutex>
#include <utility>
#include <vector>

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
    // The application's own reference keeps the library loaded past this point: only an
    // application that called in after unloading the library could lose the last one here.
    delete last;
}

void keep_loaded_until_exit() {
    std::lock_guard lock(g_hold_mutex);
    if (std::exchange(g_pin_tried, true)) return;
    if (auto self = SharedLibrary::holding_this_code()) g_pinned = new SharedLibrary(std::move(*self));
}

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
