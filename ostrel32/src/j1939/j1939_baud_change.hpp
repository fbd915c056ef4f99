#pragma once
// Changing the bit rate of a J1939 client's bus: at once on the caller's thread, or after
// the channel confirmed the next message, on the thread "rp1210-j1939-baud-<id>". Both
// take the client's channel out of its holder while the device reopens at the new rate,
// so the transmit thread waits and sends and reads answer 151 meanwhile. Back on the bus,
// the channel claims the client's addresses again; the channel returns to its holder once
// they are claimed, so that no message leaves from an address not yet announced there.

#include <cstdint>
#include <memory>
#include <vector>

#include "can/can_baud_change.hpp"
#include "j1939/j1939_client.hpp"

namespace ostrel32 {

// The J1939 client's waiters ("rp1210_j1939_baud_", "rp1210_j1939_baud_restore_"),
// records ("J1939 baud change ...") and code of a restored old rate (457).
extern const BaudChangeNaming j1939_baud_naming;

// The addresses the client holds, each with the number of reports it has had so far.
std::vector<ClientClaim> held_claims(J1939RxContext& rx);

// Waits, at most 1.25 s, until every address of `held` has been reported again since
// `held` was taken: claimed once more, or lost.
void wait_for_claims_again(J1939RxContext& rx, const std::vector<ClientClaim>& held);

// The body of "rp1210-j1939-baud-<id>": waits for the channel's confirmation of the
// message that started the change (up to 3 s for a single frame; for a transfer, until
// it ends), then changes the rate. A change that fails, or a device that is gone, marks
// the device lost; no restore is tried. Clears `timing_change_running` when it ends.
void j1939_baud_thread(std::shared_ptr<J1939ClientShared> shared, std::uint32_t bit_rate);

}  // namespace ostrel32
