#include "platform/library_lifetime.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::mutex g_mutex;
// Allocated at the first registration; like the objects, never destroyed at process end.
std::vector<std::function<void()>>* g_releases = nullptr;

}  // namespace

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
