#pragma once
// The steps of the one-time initialisation and of the process detach that belong to the
// layers below the RP1210 library: the driver library and the J1939 stack's shared
// address-claim table.

#include "platform/result.hpp"

namespace ostrel32 {

// Sets the driver library up, once per process, and asks it for its number of channels.
// False when the driver answers with a failure status.
bool check_driver();

// Unloads the driver library. When nothing in this process has set it up yet, it is set
// up first, so that set-up and unloading always come in pairs.
void unload_driver();

// Configures the J1939 stack's shared address-claim table for this process. Fails when the
// stack refuses (the table is configured already, or a J1939 channel exists).
ost::Status configure_j1939_address_table();

}  // namespace ostrel32
