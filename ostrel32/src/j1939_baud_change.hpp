#pragma once
// Changing the bit rate of a J1939 client's bus: at once on the caller's thread, or after
// the channel confirmed the next message, on the thread "rp1210-j1939-baud-<id>". Both
// take the client's channel out of its holder while the device reopens at the new rate,
// so the transmit thread waits and sends and reads answer 151 meanwhile.

#include <cstdint>
#include <memory>

#include "can_baud_change.hpp"
#include "j1939_client.hpp"

namespace ostrel32 {

// The J1939 client's waiters ("rp1210_j1939_baud_", "rp1210_j1939_baud_restore_"),
// records ("J1939 baud change ...") and code of a restored old rate (457).
extern const BaudChangeNaming j1939_baud_naming;

// The body of "rp1210-j1939-baud-<id>": waits up to 3 s for the channel's confirmation
// of the message that started the change, then changes the rate. A change that fails, or
// a device that is gone, marks the device lost; no restore is tried. Clears
// `timing_change_running` when it ends.
void j1939_baud_thread(std::shared_ptr<J1939ClientShared> shared, std::uint32_t bit_rate);

}  // namespace ostrel32
