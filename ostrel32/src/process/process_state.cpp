#include "process/process_state.hpp"

#include <atomic>

#include "process/initialize.hpp"

namespace ostrel32 {
namespace {

std::atomic<bool> g_initialized{false};
std::once_flag g_init_once;

struct ConfigurationState {
    std::mutex lock;
    config::VendorConfig vendor;           // guarded by `lock`
    std::unique_ptr<Connector> connector;  // guarded by `lock`
};

ConfigurationState& configuration() {
    static ConfigurationState state;
    return state;
}

}  // namespace

// initialize_dll must not throw: the run-once guard would let the next caller run it again.
void ensure_initialized() { std::call_once(g_init_once, [] { initialize_dll(); }); }

bool is_initialized() { return g_initialized.load(std::memory_order_acquire); }

std::mutex& configuration_lock() { return configuration().lock; }

Connector* connector() { return configuration().connector.get(); }

namespace init_access {

config::VendorConfig& vendor_config() { return configuration().vendor; }

void set_connector(std::unique_ptr<Connector> connector) { configuration().connector = std::move(connector); }

void set_initialized(bool initialized) { g_initialized.store(initialized, std::memory_order_release); }

}  // namespace init_access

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
