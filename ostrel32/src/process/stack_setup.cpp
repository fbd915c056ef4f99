#include "process/stack_setup.hpp"

#include "ostbus/network_system/network_system.hpp"
#include "ostj1939lib/j1939_api.hpp"

namespace ostrel32 {

// The CAN network system's process-wide context sets the driver library up when it is
// created, once per process; the library's devices open their channels through it too.

bool check_driver() { return ostbus::NetworkSystem::instance().check_driver(); }

void unload_driver() { ostbus::NetworkSystem::instance().unload_driver(); }

ost::Status configure_j1939_address_table() {
    // The J1939 stack refuses when the table is configured already or a channel of its C
    // interface exists; its channels then keep their claims to themselves.
    if (j1939_configure_shared_address_table() != 0)
        return ost::fail(-1, "The J1939 shared address table cannot be configured");
    return {};
}

}  // namespace ostrel32
