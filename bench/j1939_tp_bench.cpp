// The J1939 transport protocol on a wire-timed bus of the simulated driver: two J1939
// channels of the stack's C interface, one on each channel of one interface whose two
// channels share a bus that carries frames no faster than their bit length allows. One
// sends a message of 1785 bytes (255 packets) by RTS/CTS to the other's address, then by
// BAM to the global address, at 250 kbit/s and at 1 Mbit/s. Prints, over several runs,
// the range of the time from the write until the receiver has the whole message (and
// until the sender has the End of Message Acknowledgement), beside the wire time of the
// frames involved and its goal: RTS/CTS within 1.2 times its wire time, BAM at its pacing
// of 255 inter-packet gaps of the stack.
//   j1939_tp_bench [runs]   (default 5)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostj1939lib/j1939_api.hpp"
#include "platform/system.hpp"
#include "test_support/sim_world.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One interface (not virtual: each channel's own bit rate times its frames), its two
// channels on bus 0, which carries frames at their length on the wire.
const char* const world =
    R"({"interfaces": [{"description": "Bench", "ean": 1, "serial": 1, "channels": 2, "buses": [0, 0]}],
        "buses": [{"wire_timing": true}]})";

constexpr std::uint8_t sender_address = 0x21;
constexpr std::uint8_t receiver_address = 0x22;
constexpr std::uint8_t global_address = 0xFF;
constexpr std::uint32_t pgn_to_one = 0xEF00;  // destination-specific
constexpr std::uint32_t pgn_to_all = 0xFF10;  // broadcast
constexpr std::uint32_t message_size = 1785;
constexpr std::uint32_t packets = 255;
constexpr std::uint32_t option_interpacket = 2, option_max_rts = 3, option_max_cts = 4;

// A TP.CM or TP.DT frame: 29-bit identifier, 8 data bytes, 67 + 64 = 131 bits from start
// of frame to interframe space, without stuffing bits (the simulator's wire timing).
constexpr double frame_bits = 131;

double wire_ms(double frames, double bit_rate) { return 1e3 * frames * frame_bits / bit_rate; }

// What one channel's callbacks saw: the arrival of the long message and the outcome of
// the sender's write.
struct Node {
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    std::optional<Clock::time_point> received;
    bool received_intact = false;
    std::optional<Clock::time_point> transmitted;
    bool transmit_failed = false;
    std::vector<std::uint8_t> expected;

    void reset() {
        std::lock_guard lock(mutex);
        received.reset();
        received_intact = false;
        transmitted.reset();
        transmit_failed = false;
    }

    template <typename Ready>
    bool wait(std::chrono::milliseconds limit, Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
};

void on_rx(std::int32_t, void* user, J1939Header header, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    const auto now = Clock::now();
    auto* node = static_cast<Node*>(user);
    if (error != 0 || (header.pgn != pgn_to_one && header.pgn != pgn_to_all) || length != message_size) return;
    std::lock_guard lock(node->mutex);
    node->received = now;
    node->received_intact = std::equal(data, data + length, node->expected.begin(), node->expected.end());
    node->changed.notify_all();
}

void on_tx(std::int32_t, void* user, std::uint32_t, J1939Header, std::uint64_t, std::uint32_t failed) {
    const auto now = Clock::now();
    auto* node = static_cast<Node*>(user);
    std::lock_guard lock(node->mutex);
    node->transmitted = now;
    node->transmit_failed = failed != 0;
    node->changed.notify_all();
}

void on_claim(std::int32_t, void* user, std::uint8_t, std::uint8_t claimed) {
    auto* node = static_cast<Node*>(user);
    std::lock_guard lock(node->mutex);
    node->claimed = claimed != 0;
    node->changed.notify_all();
}

// One J1939 channel on CAN channel `can_channel`, open, holding `address`; destroyed
// (its callbacks returned) with this object.
class Channel {
public:
    Channel(std::uint32_t can_channel, std::uint32_t bit_rate, std::uint8_t address, Node& node)
        : handle_(j1939_create_channel(can_channel, 0, bit_rate)) {
        if (handle_ <= 0) return;
        if (j1939_register_callbacks(handle_, &node, &on_rx, &on_tx, &on_claim) != 0 ||
            j1939_open_channel(handle_) != 0 || j1939_claim_address(handle_, address, 0x1000 + address) != 0) {
            return;
        }
        ready_ = node.wait(std::chrono::seconds(5), [&] { return node.claimed; });
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (handle_ > 0) (void)j1939_destroy_channel(handle_);
    }

    bool ready() const { return ready_; }
    std::int32_t handle() const { return handle_; }
    std::uint32_t option(std::uint32_t option) const { return j1939_get_channel_option(handle_, option).value; }

private:
    std::int32_t handle_;
    bool ready_ = false;
};

struct Range {
    double low = 0, high = 0;
    std::size_t count = 0;

    void add(double value) {
        low = count == 0 ? value : std::min(low, value);
        high = count == 0 ? value : std::max(high, value);
        ++count;
    }
};

struct Figures {
    Range received_ms;     // write -> the receiver has the whole message
    Range transmitted_ms;  // write -> the sender's outcome (RTS/CTS: End of Message Ack)
    std::uint32_t failures = 0;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Writes the message from `sender` to `destination` `runs` times, one after the other.
Figures measure(const Channel& sender, Node& sender_node, Node& receiver_node, std::uint8_t destination,
                int runs, std::chrono::milliseconds limit) {
    Figures figures;
    const std::uint32_t pgn = destination == global_address ? pgn_to_all : pgn_to_one;
    const J1939Header header{pgn, 7, sender_address, destination, 0};
    for (int run = 0; run < runs; ++run) {
        sender_node.reset();
        receiver_node.reset();
        const auto start = Clock::now();
        if (j1939_write(sender.handle(), header, receiver_node.expected.data(), message_size,
                        static_cast<std::uint32_t>(run + 1)) != 0) {
            ++figures.failures;
            continue;
        }
        const bool received = receiver_node.wait(limit, [&] { return receiver_node.received.has_value(); });
        const bool transmitted = sender_node.wait(limit, [&] { return sender_node.transmitted.has_value(); });
        std::lock_guard receiver_lock(receiver_node.mutex);
        std::lock_guard sender_lock(sender_node.mutex);
        if (!received || !transmitted || !receiver_node.received_intact || sender_node.transmit_failed) {
            ++figures.failures;
            continue;
        }
        figures.received_ms.add(ms_between(start, *receiver_node.received));
        figures.transmitted_ms.add(ms_between(start, *sender_node.transmitted));
    }
    return figures;
}

std::string range_text(const Range& range) {
    char text[64];
    if (range.count == 0) return "none";
    std::snprintf(text, sizeof text, "%.1f to %.1f ms", range.low, range.high);
    return text;
}

bool run_rate(std::uint32_t bit_rate, int runs) {
    Node sender_node, receiver_node;
    receiver_node.expected.resize(message_size);
    for (std::uint32_t i = 0; i < message_size; ++i) receiver_node.expected[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Channel sender(0, bit_rate, sender_address, sender_node);
    const Channel receiver(1, bit_rate, receiver_address, receiver_node);
    if (!sender.ready() || !receiver.ready()) {
        std::fprintf(stderr, "%u bit/s: the channels did not open and claim their addresses (%d, %d)\n", bit_rate,
                     sender.handle(), receiver.handle());
        return false;
    }
    const std::uint32_t gap_ms = sender.option(option_interpacket);
    const std::uint32_t per_cts = std::min(sender.option(option_max_rts), receiver.option(option_max_cts));
    const std::uint32_t windows = (packets + per_cts - 1) / per_cts;

    // RTS, one CTS per window, the data packets and the End of Message Acknowledgement.
    const double rts_wire = wire_ms(1 + windows + packets + 1, bit_rate);
    const Figures rts = measure(sender, sender_node, receiver_node, receiver_address, runs, std::chrono::seconds(10));
    // The BAM and its data packets, each packet after the stack's inter-packet gap.
    const double bam_wire = wire_ms(1 + packets, bit_rate);
    const double bam_pacing = static_cast<double>(packets) * gap_ms;
    const auto bam_limit = std::chrono::milliseconds(2 * static_cast<std::int64_t>(bam_pacing) + 5000);
    const Figures bam = measure(sender, sender_node, receiver_node, global_address, runs, bam_limit);

    std::printf("%u kbit/s, %d runs each, %u bytes in %u packets:\n", bit_rate / 1000, runs, message_size, packets);
    std::printf("  RTS/CTS wire time:     %.1f ms (%u frames: RTS, %u CTS of up to %u packets, %u packets, EoMA)\n",
                rts_wire, 1 + windows + packets + 1, windows, per_cts, packets);
    std::printf("  RTS/CTS received:      %s = %.3f to %.3f x wire time   (goal: at most 1.2 x = %.1f ms)\n",
                range_text(rts.received_ms).c_str(), rts.received_ms.low / rts_wire, rts.received_ms.high / rts_wire,
                1.2 * rts_wire);
    std::printf("  RTS/CTS EoMA at sender: %s = %.3f to %.3f x wire time\n", range_text(rts.transmitted_ms).c_str(),
                rts.transmitted_ms.low / rts_wire, rts.transmitted_ms.high / rts_wire);
    std::printf("  BAM pacing:            255 x %u ms gap = %.0f ms (wire time of its %u frames: %.1f ms)\n", gap_ms,
                bam_pacing, 1 + packets, bam_wire);
    std::printf("  BAM received:          %s = %.3f to %.3f x pacing   (goal: 255 x gap, i.e. about 1 x)\n",
                range_text(bam.received_ms).c_str(), bam.received_ms.low / bam_pacing,
                bam.received_ms.high / bam_pacing);
    // What each packet adds to the gap: its own time on the wire (the gap starts at the
    // driver's acknowledgement of the packet before) and the hand-offs in between.
    std::printf("  BAM beyond the gaps:   %.2f to %.2f ms a packet (a packet's wire time: %.3f ms)\n",
                (bam.received_ms.low - bam_pacing) / packets, (bam.received_ms.high - bam_pacing) / packets,
                wire_ms(1, bit_rate));
    if (rts.failures + bam.failures > 0) {
        std::printf("  failed runs:           RTS/CTS %u, BAM %u (not received whole in time, or reported failed)\n",
                    rts.failures, bam.failures);
    }
    return rts.failures + bam.failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!ost_test::open_own_world("j1939-tp-bench", world)) return 1;
    bool complete = true;
    for (const std::uint32_t bit_rate : {250000u, 1000000u}) complete = run_rate(bit_rate, runs) && complete;
    // The driver's threads end before the program does.
    ostbus::NetworkSystem::instance().unload_driver();
    return complete ? 0 : 2;
}
