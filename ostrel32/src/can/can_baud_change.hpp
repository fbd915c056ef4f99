#pragma once
// Changing the bit rate of a CAN client's bus: at once on the caller's thread, or after
// the next message on the thread "rp1210-baud-<id>". The bus applies a new timing to every
// CAN device on it, and each reopens its channel on its own worker thread; the change
// waits, at most 3 s, through a waiter made before the change is asked for.

#include <cstdint>
#include <memory>
#include <string_view>

#include "can/can_client.hpp"
#include "ostbus/bus_config.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

// Classic timing at `bit_rate`, sample point 0.875 up to 500000 bit/s and 0.75 above,
// both tolerances 0.001.
ostbus::BusConfig bus_config_for_rate(std::uint32_t bit_rate);

// How one client kind names the immediate change: its waiters (followed by the client
// id), its records ("<what> to <rate> failed ...") and the code of a restored old rate.
struct BaudChangeNaming {
    std::string_view waiter;          // "rp1210_baud_"
    std::string_view restore_waiter;  // "rp1210_baud_restore_"
    std::string_view what;            // "Baud change"
    std::string_view log_target;
    std::int32_t restored_code;       // 454
};
// The CAN client's naming.
extern const BaudChangeNaming can_baud_naming;

// The immediate change of `device` to `bit_rate`. When the new rate does not come up, the
// timing in force before is put back: `naming.restored_code` when that worked, 142 when it
// did not or no timing could be read before (the bus state is then unknown).
ost::Status change_baud_now(std::int32_t client_id, ostbus::CanDevice& device, std::uint32_t bit_rate,
                            const BaudChangeNaming& naming = can_baud_naming);

// The body of "rp1210-baud-<id>", started once the message that triggers the change is
// queued: lets the transmit thread send what is queued, holds it, waits for the driver
// to send everything, changes the rate and clears `baud_change_running` when it ends. A
// change that fails marks the device lost.
void can_baud_thread(std::shared_ptr<CanClientShared> shared, std::uint32_t bit_rate);

// The transmit thread's side of the hold: between two records, waits while a change
// holds it (or until the client stops).
void wait_while_held(CanClientShared& shared);

}  // namespace ostrel32
