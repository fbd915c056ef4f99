#include "stack_setup.hpp"

#include "ostbus/network_system/network_system.hpp"

namespace ostrel32 {

// The CAN network system's process-wide context sets the driver library up when it is
// created, once per process; the library's devices open their channels through it too.

bool check_driver() { return ostbus::NetworkSystem::instance().check_driver(); }

void unload_driver() { ostbus::NetworkSystem::instance().unload_driver(); }

ost::Status configure_j1939_address_table() {
    // PENDING: the J1939 stack has no shared address-claim table yet, so there is nothing
    // to configure and nothing that could refuse. This step succeeds only for that reason;
    // it must call the stack's configure operation (and fail when it refuses) once the
    // table exists.
    return {};
}

}  // namespace ostrel32
