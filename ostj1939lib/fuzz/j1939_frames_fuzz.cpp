// Any sequence of frames and calls for the transport protocol and the address claim of
// one channel, driven as the channel's threads drive them but on this one thread, with a
// clock moved by the input: nothing may crash, and what is delivered stays within the
// protocol's bounds.
//
// The input is a list of steps; the first byte of each picks the step, the bytes after it
// are its arguments (missing bytes read as 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "ostj1939lib/address_claim.hpp"
#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/tp.hpp"

namespace {

using namespace ostj1939lib;
using namespace std::chrono_literals;

void check(bool condition) {
    if (!condition) std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    std::uint64_t u64() { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }
    std::optional<std::vector<std::uint8_t>> bytes(std::size_t count) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(u8());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A frame as the receive dispatch hands it over: 0 to 8 data bytes, or none.
J1939Message frame(Input& in, std::uint32_t pgn) {
    J1939Message m;
    m.header.pgn = pgn;
    m.header.priority = in.u8() & 7;
    m.header.source_address = in.u8();
    m.header.destination_address = in.u8();
    const std::uint8_t length = in.u8();
    if (length <= 8) m.data = in.bytes(length);  // above 8: a frame without data
    m.timestamp = in.u32();
    return m;
}

class Harness {
public:
    Harness() {
        auto [tp_commands, tp_command_receiver] = make_queue<TxCommand>();
        auto [ac_commands, ac_command_receiver] = make_queue<TxCommand>();
        auto [events, event_receiver] = make_queue<ChannelEvent>();
        tp_commands_.emplace(std::move(tp_command_receiver));
        ac_commands_.emplace(std::move(ac_command_receiver));
        events_.emplace(std::move(event_receiver));
        tp_.set_senders(std::move(tp_commands), std::move(events));
        tp_.set_clock([this] { return now_; });
        ac_.set_sender(std::move(ac_commands));
        ac_.set_clock([this] { return now_; });
    }

    void step(Input& in) {
        switch (in.u8() % 14) {
            case 0: tp_.handle_frame(frame(in, pgn_tp_cm)); break;
            case 1: tp_.handle_frame(frame(in, pgn_tp_dt)); break;
            case 2: {
                now_ += std::chrono::milliseconds(in.u8()) * 4;
                tp_.handle_timeouts();
                ac_.on_timer();
                break;
            }
            case 3: {
                J1939Message m;
                m.header.pgn = in.u32() & 0x3FFFF;
                m.header.priority = in.u8() & 7;
                m.header.source_address = in.u8();
                m.header.destination_address = in.u8();
                const std::size_t size = in.u16() % 1800;
                if (size > 0) m.data = std::vector<std::uint8_t>(size, in.u8());
                const std::uint8_t tag = in.u8();
                (void)tp_.send(std::move(m), tag == 0 ? std::nullopt : std::optional<std::uint32_t>(tag));
                break;
            }
            case 4: {
                // The driver acknowledges one of the frames written so far (the oldest
                // unless the input picks another).
                if (written_.empty()) break;
                const std::size_t pick = in.u8() % written_.size();
                J1939Message acked = written_[pick];
                acked.timestamp = in.u32();
                written_.erase(written_.begin() + static_cast<std::ptrdiff_t>(pick));
                tp_.on_tx_ack(acked);
                break;
            }
            case 5: tp_.poll(); break;
            case 6: {
                const std::uint8_t address = in.u8();
                if (in.u8() & 1) {
                    tp_.set_claimed(address, in.u8() & 1);
                } else {
                    tp_.remove_claimed(address);
                }
                break;
            }
            case 7: {
                const std::uint8_t address = in.u8();
                (void)ac_.start_claim(address, in.u64());
                break;
            }
            case 8: {
                J1939Message m = frame(in, pgn_address_claimed);
                const bool local = in.u8() & 1;
                if (auto send = ac_.handle_address_claimed(m, local)) route(std::move(*send));
                break;
            }
            case 9: {
                for (auto& command : ac_.handle_request(frame(in, pgn_request))) route(std::move(command));
                break;
            }
            case 10: {
                auto released = ac_.release(in.u8());
                if (released && *released) route(std::move(**released));
                break;
            }
            case 11: {
                const std::uint32_t option = in.u8() % 12;
                (void)tp_.set_option(option, in.u32());
                (void)tp_.get_option(option);
                break;
            }
            case 12: (void)ac_.channel_addresses(in.u8() & 1); break;
            default: tp_.release_owner_slot(in.u8(), in.u8()); break;
        }
        drain();
    }

    void finish() {
        tp_.close_all();
        drain();
    }

private:
    // What the transmit thread does with the commands: frames are written (and may be
    // acknowledged later), claim changes update the transport protocol's addresses.
    void route(TxCommand command) {
        if (auto* send = std::get_if<TxSend>(&command)) {
            check(send->message.size() <= 8);
            written_.push_back(send->message);
            if (written_.size() > 64) written_.pop_front();
        } else if (auto* event = std::get_if<TxEvent>(&command)) {
            if (event->state == AddressClaimState::Claimed) {
                tp_.set_claimed(event->address, event->protector);
            } else {
                tp_.remove_claimed(event->address);
            }
        }
    }

    void drain() {
        for (auto* queue : {&*tp_commands_, &*ac_commands_}) {
            for (auto got = queue->try_receive(); got.item; got = queue->try_receive()) route(std::move(*got.item));
        }
        for (auto got = events_->try_receive(); got.item; got = events_->try_receive()) {
            const ChannelEvent& event = *got.item;
            if (event.kind == ChannelEventKind::Received) {
                check(event.message.size() <= max_message_size);
            }
        }
    }

    Instant now_ = std::chrono::seconds(1000);
    TpManager tp_;
    AddressClaimManager ac_;
    std::optional<CommandReceiver> tp_commands_;
    std::optional<CommandReceiver> ac_commands_;
    std::optional<EventReceiver> events_;
    std::deque<J1939Message> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness harness;
    for (int steps = 0; !in.done() && steps < 512; ++steps) harness.step(in);
    harness.finish();
    return 0;
}
