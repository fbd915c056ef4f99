#pragma once
// The threads of a J1939 client and what it subscribes to its devices. The receive thread
// "RP1210 Rx thread for client <id>" turns the channel's events into receive records,
// claim outcomes and the confirmation of a bit-rate change's message; with an automatic
// bit rate it first waits for the detection's outcome and opens the channel. The transmit
// thread "RP1210 Tx thread for client <id>" turns send records and due broadcasts into
// messages on the channel. Both wait without a time limit while nothing is due: the
// client's stop ends their waits (`tx_stop` with the transmit buffer's wake-up, and
// `rx_stop`).

#include <memory>

#include "j1939/j1939_client.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostbus/state_machine/event_kind.hpp"
#include "ostj1939lib/event_queue.hpp"

namespace ostrel32 {

// The queue of a detection's outcome: true when the rate was found.
using OutcomeSender = ostj1939lib::QueueSender<bool>;
using OutcomeReceiver = ostj1939lib::QueueReceiver<bool>;

// The receive thread with a fixed bit rate: the channel's events, until the client stops
// it or the channel is closed.
void j1939_rx_loop(J1939ClientShared& shared, ostj1939lib::EventReceiver& events);

// The receive thread with an automatic bit rate: waits for the detection's outcome, opens
// the channel on the detected rate, then goes on as j1939_rx_loop.
void j1939_autobaud_rx_thread(const std::shared_ptr<J1939ClientShared>& shared, OutcomeReceiver& outcomes);

// The transmit thread: waits for a record until the next broadcast is due, without a
// time limit when none is (queuing a record, adding a broadcast and the stop wake it).
void j1939_tx_thread(const std::shared_ptr<J1939ClientShared>& shared);

// What the client watches on its device beside its channel: the loss of the channel, the
// driver's marks of frames it dropped, which the channel's messages do not carry, and, while
// the client disconnects, the acknowledgements of its frames, which show them leaving.
// Subscribed before the channel, so a loss is noted before the message after it is queued.
void on_device_event(J1939ClientShared& shared, const ostbus::CanDeviceEvent& event);

// The detection's outcome, on one of the detection's threads: queued for the receive
// thread through `outcomes`, and the detection handed over for release.
void on_autobaud_event(J1939ClientShared& shared, const OutcomeSender& outcomes, ostbus::EventKind kind);

// Releases a finished detection, off the detection's own threads.
void release_finished_detection(J1939ClientShared& shared);

}  // namespace ostrel32
