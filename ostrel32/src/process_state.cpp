#include "process_state.hpp"

#include <atomic>

namespace ostrel32 {
namespace {

std::atomic<bool> g_initialized{false};
std::once_flag g_init_once;

struct ConfigurationState {
    std::mutex lock;
    std::unique_ptr<Connector> connector;  // guarded by `lock`
};

ConfigurationState& configuration() {
    static ConfigurationState state;
    return state;
}

// The one-time initialisation. The configuration reader, the debug log, the driver set-up
// and the J1939 address table are not wired in yet, so the library stays uninitialised
// and every connect answers 128. Must not throw: the run-once guard would run it again.
void initialize_dll() noexcept {}

}  // namespace

void ensure_initialized() { std::call_once(g_init_once, initialize_dll); }

bool is_initialized() { return g_initialized.load(std::memory_order_acquire); }

std::mutex& configuration_lock() { return configuration().lock; }

Connector* connector() { return configuration().connector.get(); }

namespace test_hooks {

void set_initialized(bool initialized) {
    std::call_once(g_init_once, [] {});  // the real initialisation must not run afterwards
    g_initialized.store(initialized, std::memory_order_release);
}

void install_connector(std::unique_ptr<Connector> connector) {
    std::lock_guard guard(configuration().lock);
    configuration().connector = std::move(connector);
}

}  // namespace test_hooks
}  // namespace ostrel32
