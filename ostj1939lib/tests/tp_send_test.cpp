// Send sessions of the transport protocol: BAM and RTS/CTS transfers paced by transmit
// acknowledgements, the peer's answers, time-outs, the queue per (source, destination)
// pair, the session-owner slots of the shared table, and close.
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ostj1939lib/shared_data_manager.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "tp_fixture.hpp"

namespace {

using namespace tp_test;

// The expected log texts below show these addresses in decimal: 0x80 is 128 and 0x12 is 18.
// Likewise test_pgn, 0xFEF1, appears there as 65265.
constexpr std::uint8_t own = 0x80;
constexpr std::uint8_t peer_node = 0x12;
constexpr std::uint32_t test_pgn = 0xFEF1;
constexpr std::uint32_t test_bus = 0x1234ABCD;

// The bytes follow a fixed pattern from counting_bytes, so a test can name the exact content of a
// packet. The size is not checked here, which lets the tests build messages that send() must
// refuse.
J1939Message message_to(std::uint8_t destination, std::size_t size, std::uint32_t pgn = test_pgn) {
    J1939Message message;
    message.header = {pgn, 6, own, destination};
    message.data = counting_bytes(size);
    return message;
}

// The driver's acknowledgement of a written frame, as the receive dispatch passes it on.
J1939Message ack_of(const TxSend& sent, std::uint64_t timestamp = 0) {
    // The copy keeps the header and drops the data, so an acknowledgement does not say which
    // packet it belongs to. Tests therefore have to feed acknowledgements in the order in which
    // the frames were posted.
    J1939Message ack = sent.message;
    ack.data.reset();
    ack.timestamp = timestamp;
    return ack;
}

// Builds the message expected in an event: the one passed to send(), but with the timestamp of the
// acknowledgement or control frame that ended the session.
J1939Message with_timestamp(J1939Message message, std::optional<std::uint64_t> timestamp) {
    message.timestamp = timestamp;
    return message;
}

// A fixture whose channel already holds the address `own`, so send() gets past the source address
// check. By default its manager has no shared table; the slot tests pass one made by
// shared_manager.
struct Sender : Fixture {
    explicit Sender(std::unique_ptr<TpManager> manager = std::make_unique<TpManager>()) : Fixture(std::move(manager)) {
        tp().set_claimed(own, true);
    }
    // Plays a control frame from peer_node to `own`. When the frame ends a session, its timestamp
    // is the one that the resulting event carries, so tests pass a distinctive value there.
    void peer(const Bytes& control, std::uint64_t timestamp = 0) {
        tp().handle_frame(cm(peer_node, own, control, timestamp));
    }
    // Brings the session to `peer_address` to its end as a well-behaved peer would: one
    // CTS for every packet, each packet acknowledged by the driver, then the peer's End
    // of Message Acknowledgement.
    void finish(std::uint8_t peer_address, std::size_t size, std::uint64_t timestamp = 0) {
        // For 20 bytes this is 3 packets (7 + 7 + 6). The cast loses nothing for a valid message,
        // since 1785 bytes make 255 packets.
        const auto total = static_cast<std::uint8_t>(tp_total_packets(size));
        // No PGN is given here or in the final acknowledgement, so the message must have been sent
        // with test_pgn; another PGN in the acknowledgement would fail the session. Frames posted
        // earlier, such as the RTS, must have been fetched before, or acknowledge_all would count
        // them as packets.
        tp().handle_frame(cm(peer_address, own, cts_bytes(total, 1)));
        ASSERT_EQ(acknowledge_all(), total);  // the window's packets come at once
        tp().handle_frame(cm(peer_address, own, eom_bytes(static_cast<std::uint16_t>(size), total), timestamp));
    }
    // Acknowledges every packet sent, and every one that the acknowledgements release,
    // in order; answers how many.
    std::size_t acknowledge_all() {
        std::size_t acknowledged = 0;
        // Each round fetches what the previous round's acknowledgements released, as frames()
        // hands out a posted frame once. The loop ends when a whole round releases nothing.
        for (auto sent = frames(); !sent.empty(); sent = frames()) {
            for (const TxSend& packet : sent) tp().on_tx_ack(ack_of(packet));
            acknowledged += sent.size();
        }
        return acknowledged;
    }
    // Acknowledges `sent` and returns the one frame that it releases.
    TxSend next_after(const TxSend& sent) {
        tp().on_tx_ack(ack_of(sent));
        auto frames = this->frames();
        // An ASSERT cannot be used in a function that returns a value, so a wrong count is
        // recorded here and an empty TxSend is returned instead of indexing an empty vector.
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? TxSend{} : frames[0];
    }
};

// Managers given the same `shared` and `bus` compete for a (source, destination) pair; `handle`
// tells their slots apart in the table.
std::unique_ptr<TpManager> shared_manager(const std::shared_ptr<SharedDataManager>& shared, std::uint32_t bus,
                                          std::int32_t handle) {
    return std::make_unique<TpManager>(shared, bus, handle);
}

std::vector<TpSessionOwner> taken_slots(SharedDataManager& shared) {
    // The slots are copied out while with_table has the table, so the caller can inspect them
    // afterwards without holding it. They keep the order of the table, which some tests rely on.
    return shared.with_table([](SharedAddressTable& table) {
        std::vector<TpSessionOwner> taken;
        for (const auto& slot : table.tp_owners) {
            // A free slot has a zero bus key, a zero handle and both addresses null. One differing
            // field is enough to count as taken, so a partly cleared slot would be noticed too.
            if (slot.bus_key != 0 || slot.channel_handle != 0 || slot.source_address != null_address ||
                slot.destination_address != null_address) {
                taken.push_back(slot);
            }
        }
        return taken;
    });
}

TEST(TpSend, RefusesWhatItCannotCarry) {
    {
        // A bare manager, without the set-up that Fixture does, refuses to send even though its
        // address is claimed.
        TpManager closed;
        closed.set_claimed(own, true);
        EXPECT_EQ(closed.send(message_to(peer_node, 20), 1).error(), (J1939Error{-10, "TP handler not initialized"}));
    }
    {
        // With no address claimed at all the error is -10. Once some address is held, a message
        // from a different one gets -1 instead, as tested further down.
        Fixture unclaimed;
        EXPECT_EQ(unclaimed.tp().send(message_to(peer_node, 20), 1).error(), (J1939Error{-10, "Source address not set"}));
    }
    Sender s;
    J1939Message no_data = message_to(peer_node, 20);
    no_data.data.reset();
    // The limits on both sides: 8 bytes are too few for a transfer and 1786 would need a 256th
    // packet, as 255 * 7 is 1785. Empty and absent data give the same error, and a broadcast is
    // checked like any other message.
    for (const J1939Message& bad : {message_to(peer_node, 8), message_to(peer_node, 1786), message_to(255, 0), no_data}) {
        EXPECT_EQ(s.tp().send(bad, 1).error(), (J1939Error{-1, "Invalid message size"}));
    }
    // A transfer goes out only from an address the channel holds.
    J1939Message other_source = message_to(peer_node, 9);
    // Nine bytes is a valid size, so the refusal can come from the source address alone.
    other_source.header.source_address = 0x33;
    J1939Status refused = s.tp().send(other_source, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (J1939Error{-1, "Source address not claimed"}));
    // None of the refused sends may leave a command behind. This also makes the frame count below
    // belong to the accepted message alone.
    EXPECT_TRUE(s.commands().empty());
    // Nine bytes is the smallest size accepted, and a message without a tag is as good as a tagged
    // one. The single frame is the RTS.
    EXPECT_TRUE(s.tp().send(message_to(peer_node, 9), std::nullopt));
    EXPECT_EQ(s.frames().size(), 1u);
}

TEST(TpSend, BamOfNineBytesIsPacedByAcknowledgements) {
    Sender s;
    const J1939Message message = message_to(255, 9);
    ASSERT_TRUE(s.tp().send(message, 42));
    auto posted = s.commands();
    // The first data packet is posted together with the BAM rather than after a timer: it carries
    // its own due time, 50 ms after the start. The third command asks for a call of
    // handle_timeouts at 750 ms.
    ASSERT_EQ(posted.size(), 3u);
    expect_frame(std::get<TxSend>(posted[0]), pgn_tp_cm, own, 255, bam_bytes(9, 2), s.at(0ms));
    const TxSend first = std::get<TxSend>(posted[1]);
    expect_frame(first, pgn_tp_dt, own, 255, packet_bytes(*message.data, 1), s.at(50ms));
    EXPECT_EQ(posted[2], TxCommand(TxTpScheduleTimeout{s.at(750ms)}));

    // Ten milliseconds later than the first packet was due, so that the next due time shows which
    // moment the spacing is counted from.
    s.advance(60ms);
    s.tp().on_tx_ack(ack_of(std::get<TxSend>(posted[0])));  // the BAM itself paces nothing
    EXPECT_TRUE(s.commands().empty());
    const TxSend second = s.next_after(first);
    // Due at 60 + 50 = 110 ms, counted from the acknowledgement and not from the first packet's
    // due time, which would give 100. The packet holds its number, the last two of the nine bytes
    // and five fill bytes of 0xFF.
    expect_frame(second, pgn_tp_dt, own, 255, {2, 50, 57, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, s.at(110ms));
    EXPECT_TRUE(s.events().empty());

    // Nobody answers a broadcast, so the acknowledgement of the last packet completes it and
    // supplies the timestamp of the event.
    s.tp().on_tx_ack(ack_of(second, 999));
    EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmitted(42, with_timestamp(message, 999))});
    EXPECT_TRUE(s.commands().empty());
    EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
}

TEST(TpSend, RtsCtsWindowIsQueuedAtOnceAndClosedByItsAcknowledgements) {
    Sender s;
    // Option 3 limits the packets the peer may request with one CTS. The RTS below offers 2, where
    // tests that leave the option alone see 255.
    ASSERT_TRUE(s.tp().set_option(3, 2));
    const J1939Message message = message_to(peer_node, 20, 0xEF00);  // 3 packets
    ASSERT_TRUE(s.tp().send(message, 7));
    auto posted = s.commands();
    ASSERT_EQ(posted.size(), 2u);
    expect_frame(std::get<TxSend>(posted[0]), pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 2, 0xEF00), s.now());
    // The wait for the first CTS, T3, is 1250 ms from the RTS.
    EXPECT_EQ(posted[1], TxCommand(TxTpScheduleTimeout{s.at(1250ms)}));

    s.advance(5ms);
    // Grants two packets starting at number 1, which leaves packet 3 for a second CTS.
    s.peer(cts_bytes(2, 1, 0xEF00));
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), 2u);  // the whole window, in order, before any acknowledgement
    expect_frame(frames[0], pgn_tp_dt, own, peer_node, packet_bytes(*message.data, 1), s.now());
    expect_frame(frames[1], pgn_tp_dt, own, peer_node, packet_bytes(*message.data, 2), s.now());
    EXPECT_EQ(s.tp().handle_timeouts(), s.at(5ms + 1250ms));  // T2 while packets are unacknowledged
    s.advance(1ms);
    // Both packets of the window are already posted, so this acknowledgement releases nothing. It
    // does restart the deadline, from 5 + 1250 to 6 + 1250 ms.
    s.tp().on_tx_ack(ack_of(frames[0]));
    EXPECT_TRUE(s.frames().empty());
    EXPECT_EQ(s.tp().handle_timeouts(), s.at(6ms + 1250ms));
    s.advance(1ms);
    s.tp().on_tx_ack(ack_of(frames[1]));
    EXPECT_EQ(s.tp().handle_timeouts(), s.at(7ms + 1250ms));  // T3 once the window is acknowledged
    // A repeated acknowledgement of the closed window must not push packet 3 out, as the peer has
    // not asked for it yet.
    s.tp().on_tx_ack(ack_of(frames[1]));
    EXPECT_TRUE(s.frames().empty());  // window sent: wait for the next CTS

    s.peer(cts_bytes(1, 3, 0xEF00));
    frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_dt, own, peer_node, packet_bytes(*message.data, 3), s.now());
    // Unlike a broadcast, the transfer is not complete when its last packet is acknowledged by the
    // driver. The event has to wait for the peer's End of Message Acknowledgement.
    s.tp().on_tx_ack(ack_of(frames[0]));
    EXPECT_TRUE(s.frames().empty());
    EXPECT_TRUE(s.events().empty());

    s.peer(eom_bytes(20, 3, 0xEF00), 55);
    EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmitted(7, with_timestamp(message, 55))});
    EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
}

TEST(TpSend, LargestMessageGoesAs255Packets) {
    Sender s;
    // 1785 bytes fill 255 packets of 7 exactly, so the last packet has no fill bytes and the
    // collected data can be compared with the message as it is.
    const J1939Message message = message_to(peer_node, 1785);
    ASSERT_TRUE(s.tp().send(message, 1));
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(1785, 255, 255), s.now());
    s.peer(cts_bytes(255, 1));
    // A bounded number of packets is in the driver at a time; each acknowledgement
    // releases the next, so every packet goes once, in order.
    std::deque<TxSend> in_flight;
    // The packets posted in answer to the CTS. Their number is checked only to lie between 2 and
    // 254, so the test does not depend on the exact limit.
    for (auto& frame : s.frames()) in_flight.push_back(frame);
    ASSERT_GT(in_flight.size(), 1u);
    ASSERT_LT(in_flight.size(), 255u);
    Bytes reassembled;
    // Wider than the one-byte packet number on purpose: it ends at 256, one past the last packet,
    // without wrapping to 0.
    unsigned expected = 1;
    while (!in_flight.empty()) {
        // Acknowledges the oldest packet first and appends whatever that releases, which keeps the
        // queue in sending order. A lost, repeated or swapped packet breaks the number check
        // below.
        const TxSend packet = in_flight.front();
        in_flight.pop_front();
        ASSERT_EQ(packet.message.data->at(0), expected++);
        // Skips the first byte, the packet number, and keeps the seven data bytes.
        reassembled.insert(reassembled.end(), packet.message.data->begin() + 1, packet.message.data->end());
        s.tp().on_tx_ack(ack_of(packet));
        for (auto& frame : s.frames()) in_flight.push_back(frame);
    }
    // Reached only if all 255 packets went out; a transfer that stalls early empties the queue too
    // and would otherwise end the loop unnoticed.
    EXPECT_EQ(expected, 256u);
    EXPECT_EQ(reassembled, *message.data);
    s.peer(eom_bytes(1785, 255), 3);
    EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmitted(1, with_timestamp(message, 3))});
}

TEST(TpSend, CtsHoldExtendsTheWaitByT4) {
    Sender s;
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 1));
    s.frames();
    s.advance(100ms);
    // A CTS for zero packets tells the sender to hold. The deadline is then counted anew from this
    // frame: 100 + 1050 = 1150 ms, in place of the 1250 ms set by the RTS.
    s.peer(cts_bytes(0, 1));
    EXPECT_TRUE(s.frames().empty());
    EXPECT_EQ(s.tp().handle_timeouts(), s.at(100ms + 1050ms));
    // One millisecond before the new deadline the session must still be alive, so that the CTS
    // that follows can resume it.
    s.advance(1049ms);
    EXPECT_EQ(s.tp().handle_timeouts(), s.at(1150ms));
    s.peer(cts_bytes(3, 1));  // the transfer goes on
    EXPECT_EQ(s.frames().size(), 3u);  // the window of three packets
    EXPECT_TRUE(s.events().empty());
}

TEST(TpSend, CtsThatCannotBeServedAbortsTheSession) {
    struct Case {
        const char* name;
        std::vector<Bytes> answers;  // the last one aborts
        std::uint8_t reason;
        // The PGN expected in the abort frame.
        std::uint32_t abort_pgn;
        const char* log;
    };
    // The message has three packets and four are offered. The first CTS is measured against the
    // offer, not against the packets left. The last case needs a valid CTS first, whose packets
    // stay unacknowledged; its second CTS has another PGN, and the abort repeats the PGN of that
    // CTS rather than the session's.
    const Case cases[] = {
        {"more packets than offered", {cts_bytes(5, 1)}, 250, test_pgn,
         "Received CTS with too many packets to send 5, max is 4, aborting"},
        {"packet beyond the message", {cts_bytes(2, 4)}, 250, test_pgn,
         "Received CTS for packet 4 of a message of 3 packets, aborting"},
        {"packet 0", {cts_bytes(2, 0)}, 250, test_pgn, "Received CTS for packet 0 of a message of 3 packets, aborting"},
        {"CTS during data transfer", {cts_bytes(2, 1), cts_bytes(2, 1, 0xFEF5)}, 4, 0xFEF5,
         "Received CTS during data transfer, aborting session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        Sender s;
        ASSERT_TRUE(s.tp().set_option(3, 4));
        const J1939Message message = message_to(peer_node, 20);
        ASSERT_TRUE(s.tp().send(message, 9));
        s.frames();
        // Plays every answer but the last. With a single answer the loop does not run at all.
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i) s.peer(c.answers[i]);
        // Discards the packets of an accepted CTS, so that the abort is the one frame left to
        // check.
        s.frames();
        s.peer(c.answers.back(), 31);
        auto frames = s.frames();
        ASSERT_EQ(frames.size(), 1u);
        // The 0 after the reason is the role byte: this side aborts as the sender of the message.
        expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(c.reason, 0, c.abort_pgn), s.now());
        EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, c.log));
        // The event returns the original message with the tag given to send(), and takes its
        // timestamp, 31, from the CTS that caused the abort.
        EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmit_failed(9, with_timestamp(message, 31))});
        EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
    }
}

TEST(TpSend, RetransmissionRequestsRestartTheWindowUntilTheThird) {
    CaptureLog log;
    Sender s;
    const J1939Message message = message_to(peer_node, 35);  // 5 packets
    ASSERT_TRUE(s.tp().send(message, 3));
    s.frames();
    // The whole message is granted at once, so after the acknowledgements the session has nothing
    // left to send.
    s.peer(cts_bytes(5, 1));
    for (const TxSend& packet : s.frames()) s.tp().on_tx_ack(ack_of(packet));
    EXPECT_TRUE(s.frames().empty());  // all sent, waiting for the acknowledgement

    // The peer asks twice for packets 3 to 5 again. Each request must send exactly those three,
    // and the acknowledgements must bring the session back to waiting so that the next request is
    // accepted.
    for (int request = 1; request <= 2; ++request) {
        s.peer(cts_bytes(3, 3));
        auto frames = s.frames();
        ASSERT_EQ(frames.size(), 3u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            expect_frame(frames[i], pgn_tp_dt, own, peer_node, packet_bytes(*message.data, static_cast<std::uint8_t>(3 + i)), s.now());
            s.tp().on_tx_ack(ack_of(frames[i]));
        }
        EXPECT_TRUE(s.frames().empty());
    }
    // The number on the right of the message is what the session expects next: 0 once the last
    // packet has gone out.
    EXPECT_TRUE(
        log.contains(logging::Level::Warn, tp_target, "Received CTS with unexpected next packet number, 3 != 0"));
    EXPECT_TRUE(s.events().empty());

    // The third request for a repeat is over the limit: it gets an abort with reason 5 instead of
    // packets, and the message fails.
    s.peer(cts_bytes(3, 3), 8);
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(5, 0), s.now());
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, "Maximum retransmissions reached, aborting session"));
    EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmit_failed(3, with_timestamp(message, 8))});
}

TEST(TpSend, SilenceEndsTheSession) {
    struct Case {
        const char* name;
        std::uint8_t destination;
        std::chrono::milliseconds silence;
        const char* state;
        bool abort;
    };
    // Only the RTS/CTS session has a peer to inform, so it ends with an abort; a broadcast is
    // dropped without a frame. The broadcast limit runs from the start of the session, as no
    // acknowledgement ever restarts it.
    const Case cases[] = {
        {"no CTS within T3", peer_node, 1250ms, "WaitingForCts", true},
        {"no acknowledgement of a BAM packet", 255, 750ms, "SendingData", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        Sender s;
        const J1939Message message = message_to(c.destination, 20, 0xEF00);
        ASSERT_TRUE(s.tp().send(message, 4));
        s.frames();
        // Just before the limit handle_timeouts must still return the pending deadline. One
        // millisecond later, at exactly the deadline, the session counts as timed out.
        s.advance(c.silence - 1ms);
        EXPECT_EQ(s.tp().handle_timeouts(), s.at(c.silence));
        s.advance(1ms);
        EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
        auto frames = s.frames();
        if (c.abort) {
            ASSERT_EQ(frames.size(), 1u);
            expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(3, 0, 0xEF00), s.now());
        } else {
            EXPECT_TRUE(frames.empty());
        }
        EXPECT_TRUE(log.contains(
            logging::Level::Warn, tp_target,
            fmt::format("TP session SessionKey {{ src_addr: 128, dest_addr: {} }} timed out in state {}",
                        c.destination, c.state)));
        // No frame ended the session, so the message in the event carries no timestamp.
        EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmit_failed(4, message)});
    }
}

TEST(TpSend, EndOfMessageAcknowledgementDecidesTheOutcome) {
    struct Case {
        const char* name;
        Bytes ack;
        ChannelEventKind outcome;
    };
    // One field is wrong at a time. A mismatch is not ignored at this stage: it ends the session
    // as failed, since no better acknowledgement is to be expected.
    const Case cases[] = {
        {"matching", eom_bytes(20, 3), ChannelEventKind::Transmitted},
        {"wrong size", eom_bytes(21, 3), ChannelEventKind::TransmitFailed},
        {"wrong PGN", eom_bytes(20, 3, 0xFEF2), ChannelEventKind::TransmitFailed},
        {"wrong packet count", eom_bytes(20, 4), ChannelEventKind::TransmitFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        const J1939Message message = message_to(peer_node, 20);
        ASSERT_TRUE(s.tp().send(message, 6));
        s.frames();
        s.peer(cts_bytes(3, 1));
        ASSERT_EQ(s.acknowledge_all(), 3u);  // every packet is out: waiting for the acknowledgement
        s.peer(c.ack, 12);
        auto events = s.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.outcome);
        EXPECT_EQ(events[0].tx_tag, 6u);
        // Success and failure alike carry the timestamp of the peer's acknowledgement.
        EXPECT_EQ(events[0].message, with_timestamp(message, 12));
        EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
    }
    CaptureLog log;
    Sender s;
    // No session exists here. The key in the log is written from the sender's side, so `own` is
    // the source although the frame came from the peer.
    s.peer(eom_bytes(20, 3));
    EXPECT_TRUE(log.contains(logging::Level::Info, tp_target,
                             "Received EOMACK for unknown session SessionKey { src_addr: 128, dest_addr: 18 }, "
                             "ignoring"));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_TRUE(s.events().empty());
}

// An acknowledgement before the last packet has gone out cannot be for this message: the
// session goes on as if it had not come.
TEST(TpSend, EndOfMessageAcknowledgementBeforeTheLastPacketIsIgnored) {
    const J1939Message message = message_to(peer_node, 20);
    for (const char* stage : {"waiting for the CTS", "sending the window"}) {
        SCOPED_TRACE(stage);
        CaptureLog log;
        Sender s;
        ASSERT_TRUE(s.tp().send(message, 6));
        s.frames();
        // Compared as a string_view, because == on two const char pointers would compare addresses
        // and not text.
        const bool sending = std::string_view(stage) == "sending the window";
        if (sending) {
            // The packets are fetched but not acknowledged, which keeps the session in
            // SendingData.
            s.peer(cts_bytes(3, 1));
            s.frames();
        }
        // Size, packet count and PGN all match the message, so the stage of the session is the one
        // reason to ignore it.
        s.peer(eom_bytes(20, 3), 12);
        EXPECT_TRUE(s.events().empty());
        EXPECT_TRUE(log.contains(logging::Level::Debug, tp_target,
                                 fmt::format("Received EOMACK for session SessionKey {{ src_addr: 128, dest_addr: 18 }} "
                                             "in state {}, ignoring",
                                             sending ? "SendingData" : "WaitingForCts")));
        EXPECT_TRUE(s.tp().handle_timeouts().has_value());  // the session runs on
        if (!sending) {
            // ... and completes normally.
            s.peer(cts_bytes(3, 1));
            // The early acknowledgement must not have used up or moved anything: the full window
            // is still sent, and the second acknowledgement counts.
            ASSERT_EQ(s.acknowledge_all(), 3u);
            s.peer(eom_bytes(20, 3), 13);
            auto events = s.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, ChannelEventKind::Transmitted);
        }
    }
}

TEST(TpSend, PeerAbortFailsTheSession) {
    CaptureLog log;
    Sender s;
    const J1939Message message = message_to(peer_node, 20);
    ASSERT_TRUE(s.tp().send(message, 2));
    s.frames();
    // The role byte states which side the aborting node was on. With 0 the peer speaks as the
    // sender of a message, and there is no reception from it here to end.
    s.peer(abort_bytes(3, 0));  // role 0 concerns a receive session
    EXPECT_TRUE(s.events().empty());
    // Role 1 names the receiver, so it concerns this send session. With an explicit role the
    // differing PGN (0xEF00 is 61184) is logged but does not save the session.
    s.peer(abort_bytes(1, 1, 0xEF00), 21);
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                             "TP Tx session aborted by remote SessionKey { src_addr: 128, dest_addr: 18 }, reason 1"));
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                             "Abort PGN 61184 does not match session PGN 65265, abort anyway"));
    EXPECT_EQ(s.events(), std::vector<ChannelEvent>{ChannelEvent::transmit_failed(2, with_timestamp(message, 21))});
    // An abort must not be answered with another abort.
    EXPECT_TRUE(s.frames().empty());
    EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
}

// Older nodes leave the role byte of an abort 0xFF: the sessions with that node tell
// which one it ends, and with one each way, the abort's PGN.
TEST(TpSend, AbortWithoutRoleEndsTheSessionItConcerns) {
    // Differs from test_pgn, so that with a session in each direction the PGN can tell them apart.
    constexpr std::uint32_t other_pgn = 0xFEF2;
    struct Case {
        const char* name;
        bool sending;    // a send session to the peer, with test_pgn
        bool receiving;  // a receive session from the peer, with other_pgn
        std::uint8_t role;
        std::uint32_t abort_pgn;
        bool send_ends;
        bool receive_ends;
    };
    // With one session, an abort without a valid role ends it whatever the PGN; 0xEF00 belongs to
    // neither direction. With two, the PGN has to match one of them, or both go on. Roles 0 and 1
    // take precedence over the PGN: role 0 with the PGN of the send session still ends the
    // reception.
    const Case cases[] = {
        {"send session only", true, false, 0xFF, 0xEF00, true, false},
        {"receive session only", false, true, 0xFF, 0xEF00, false, true},
        {"another reserved role", true, false, 0x07, test_pgn, true, false},
        {"both, PGN of the send", true, true, 0xFF, test_pgn, true, false},
        {"both, PGN of the receive", true, true, 0xFF, other_pgn, false, true},
        {"both, another PGN", true, true, 0xFF, 0xEF00, false, false},
        {"role 0 still means the sender", true, true, 0, test_pgn, false, true},
        {"role 1 still means the receiver", true, true, 1, other_pgn, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        const J1939Message message = message_to(peer_node, 20);
        if (c.sending) {
            ASSERT_TRUE(s.tp().send(message, 2));
        }
        // An RTS from the peer opens the reception, on the same two addresses as the send session
        // but in the other direction.
        if (c.receiving) s.peer(rts_bytes(20, 3, 255, other_pgn));
        // Drops the frames of the set-up, so that a frame seen after the abort can only be an
        // answer to it.
        s.frames();
        s.peer(abort_bytes(3, c.role, c.abort_pgn), 21);
        std::vector<ChannelEventKind> ended;
        for (const ChannelEvent& event : s.events()) ended.push_back(event.kind);
        std::vector<ChannelEventKind> expected;
        // No case ends both sessions, so at most one entry is expected and the order of these two
        // lines does not matter.
        if (c.receive_ends) expected.push_back(ChannelEventKind::ReceiveError);
        if (c.send_ends) expected.push_back(ChannelEventKind::TransmitFailed);
        EXPECT_EQ(ended, expected);
        EXPECT_TRUE(s.frames().empty()) << "an aborted session is not aborted back";
        // A session that survives keeps a deadline pending, so handle_timeouts returns a value
        // exactly when one is left.
        const bool left = (c.sending && !c.send_ends) || (c.receiving && !c.receive_ends);
        EXPECT_EQ(s.tp().handle_timeouts().has_value(), left);
    }
}

TEST(TpSend, MessagesToOnePairGoOneAfterAnother) {
    Sender s;
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 1));
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 30), std::nullopt));
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 40), 3));
    ASSERT_TRUE(s.tp().send(message_to(0x13, 20), 4));  // another pair starts at once
    // Two frames for four messages: the second and third wait inside the manager behind the first,
    // while the pair with 0x13 is independent of them.
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), 2u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 255), s.now());
    expect_frame(frames[1], pgn_tp_cm, own, 0x13, rts_bytes(20, 3, 255), s.now());
    s.tp().handle_timeouts();  // waiting messages of a busy pair need no re-poll
    EXPECT_TRUE(s.frames().empty());

    // The end of the first session starts the next message of the pair by itself, without a call
    // of handle_timeouts. Its RTS is posted after finish has counted the packets, so it is still
    // there to be fetched.
    s.finish(peer_node, 20);
    frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    // 30 bytes make 5 packets (4 * 7 + 2), and the 40 bytes of the last message make 6 (5 * 7 +
    // 5).
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(30, 5, 255), s.now());
    auto events = s.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].tx_tag, 1u);

    s.finish(peer_node, 30);  // the untagged message ends silently
    EXPECT_TRUE(s.events().empty());
    frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(40, 6, 255), s.now());
}

TEST(TpSend, SharedOwnerSlotMakesOtherChannelsWait) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_TRUE(taken_slots(**shared).empty());
    // Two channels on the same bus and one on another, all with the same source address, so each
    // pair below differs from the others in bus or handle alone.
    Sender first(shared_manager(*shared, test_bus, 1));
    Sender second(shared_manager(*shared, test_bus, 2));
    Sender other_bus(shared_manager(*shared, test_bus + 1, 3));

    ASSERT_TRUE(first.tp().send(message_to(peer_node, 20), 1));
    EXPECT_EQ(first.frames().size(), 1u);
    // The slot is already written when send() returns, so another channel sees it as soon as the
    // RTS is posted.
    auto slots = taken_slots(**shared);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].bus_key, test_bus);
    EXPECT_EQ(slots[0].channel_handle, 1u);
    EXPECT_EQ(slots[0].source_address, own);
    EXPECT_EQ(slots[0].destination_address, peer_node);

    ASSERT_TRUE(second.tp().send(message_to(peer_node, 20), 2));
    // No RTS goes out while the other channel owns the pair. The manager instead asks to be called
    // again after 50 ms.
    EXPECT_EQ(second.commands(), std::vector<TxCommand>{TxTpScheduleTimeout{second.at(50ms)}});
    second.advance(50ms);
    // There is no running session and hence no deadline to return, but the message still waits:
    // the next attempt is requested through the command queue, at 100 ms.
    EXPECT_EQ(second.tp().handle_timeouts(), std::nullopt);
    EXPECT_EQ(second.commands(), std::vector<TxCommand>{TxTpScheduleTimeout{second.at(100ms)}});

    ASSERT_TRUE(other_bus.tp().send(message_to(peer_node, 20), 3));  // another CAN channel
    EXPECT_EQ(other_bus.frames().size(), 1u);

    // Finishing frees the slot, but the other manager finds that out at its next attempt, so its
    // clock has to move on by another 50 ms.
    first.finish(peer_node, 20);
    second.advance(50ms);
    second.tp().handle_timeouts();
    auto frames = second.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 255), second.now());
    slots = taken_slots(**shared);
    ASSERT_EQ(slots.size(), 2u);
    // The first channel's slot was the first of the table and has been reused, hence handle 2
    // stands before handle 3.
    EXPECT_EQ(slots[0].channel_handle, 2u);  // the first free slot again
    EXPECT_EQ(slots[1].channel_handle, 3u);

    // Frees the two slots in two different ways: by closing the manager and by an abort from the
    // peer.
    second.tp().close_all();
    other_bus.peer(abort_bytes(5, 1));
    EXPECT_TRUE(taken_slots(**shared).empty());
}

// Child: runs a session from own to peer_node on channel 99 of the shared table, says so
// with the file "taken", and ends it once the file "go" appears.
OST_SCENARIO(tp_owner_child) {
    const std::filesystem::path dir = args.at(0);
    auto shared = SharedDataManager::create();
    // Each failing step has its own exit code, so the parent's check of the code shows how far the
    // child came.
    if (!shared) return 10;
    Sender s(shared_manager(*shared, test_bus, 99));
    if (!s.tp().send(message_to(peer_node, 20), 1) || s.frames().size() != 1) return 11;
    // Written after send() has taken the slot, so a parent that sees the file can rely on finding
    // the slot in the table.
    if (!std::ofstream(dir / "taken")) return 12;
    if (!ost_test::eventually([&] { return std::filesystem::exists(dir / "go"); })) return 13;
    s.finish(peer_node, 20);
    return s.events().size() == 1 ? 0 : 14;
}

TEST(TpSend, SharedOwnerSlotIsHonouredAcrossProcesses) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    ost_test::TempDir dir;
    auto child = ost_test::start_scenario("tp_owner_child", {dir.path().string()});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(dir.path() / "taken"); }));
    auto slots = taken_slots(**shared);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].channel_handle, 99u);

    // The same bus and pair as in the child, so this channel has to wait although its own process
    // has no other session.
    Sender s(shared_manager(*shared, test_bus, 1));
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 2));
    EXPECT_EQ(s.commands(), std::vector<TxCommand>{TxTpScheduleTimeout{s.at(50ms)}});

    dir.write("go", "");
    // Waiting for the child's exit ensures that its slot has been freed before the next attempt is
    // made. Exit code 0 also confirms that the child's session reported one event.
    EXPECT_EQ(child->wait(std::chrono::seconds(30)), std::optional<int>(0));
    s.advance(50ms);
    s.tp().handle_timeouts();
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 255), s.now());
    s.tp().close_all();
    EXPECT_TRUE(taken_slots(**shared).empty());
}

// Child: runs a session from own to peer_node on channel 98 of the shared table, says so
// with the file "taken", and stays until killed.
OST_SCENARIO(tp_owner_until_killed) {
    const std::filesystem::path dir = args.at(0);
    auto shared = SharedDataManager::create();
    if (!shared) return 10;
    Sender s(shared_manager(*shared, test_bus, 98));
    if (!s.tp().send(message_to(peer_node, 20), 1) || s.frames().size() != 1) return 11;
    if (!std::ofstream(dir / "taken")) return 12;
    (void)ost_test::eventually([] { return false; }, std::chrono::minutes(2));
    // Reached if nobody kills the process within two minutes, so that it does not stay for ever
    // after a parent that failed early.
    return 13;
}

TEST(TpSend, OwnerSlotOfAKilledProcessIsReclaimed) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    // On POSIX systems a killed child keeps its process id until its parent has waited for it.
    // Both states must count as ended, so one round skips the wait.
    for (const bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "reaped" : "not reaped");
        ost_test::TempDir dir;
        auto child = ost_test::start_scenario("tp_owner_until_killed", {dir.path().string()});
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(dir.path() / "taken"); }));
        auto slots = taken_slots(**shared);
        ASSERT_EQ(slots.size(), 1u);
        EXPECT_EQ(slots[0].channel_handle, 98u);
        EXPECT_EQ(slots[0].owner_process, child->pid());
        child->kill();
        if (reaped) {
            ASSERT_TRUE(child->wait(std::chrono::seconds(10)));
        }
        // A kill need not take effect before the call returns, so the slot is tried only once the
        // process is reported as gone.
        ASSERT_TRUE(ost_test::eventually([&] { return !platform::process_alive(child->pid()); }));

        // The pair is free at once: the session starts without waiting.
        Sender s(shared_manager(*shared, test_bus, 1));
        ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 2));
        // The RTS is there without any advance of the clock, unlike with a living owner, where a
        // first attempt yields just a timer of 50 ms.
        auto frames = s.frames();
        ASSERT_EQ(frames.size(), 1u);
        expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 255), s.now());
        slots = taken_slots(**shared);
        // One slot in total: the dead process's entry is gone and has not been left beside the new
        // one.
        ASSERT_EQ(slots.size(), 1u);
        EXPECT_EQ(slots[0].channel_handle, 1u);
        EXPECT_EQ(slots[0].owner_process, platform::current_process_id());
        s.tp().close_all();
        EXPECT_TRUE(taken_slots(**shared).empty());
    }
}

// Child: takes the owner slot of a session from own to peer_node on channel 97 and is
// stopped half-way through writing it, with the table's mutex held, to be killed there.
OST_SCENARIO(tp_owner_stopped_half_written) {
    const std::filesystem::path dir = args.at(0);
    auto shared = SharedDataManager::create();
    if (!shared) return 10;
    // Must be set before send(), which is the call that writes the slot. The file \"paused\" tells
    // the parent that the point has been reached.
    ost_test::stop_at_store_point("tp owner slot: half written", dir / "paused");
    Sender s(shared_manager(*shared, test_bus, 97));
    (void)s.tp().send(message_to(peer_node, 20), 1);
    // Reached only if send() returned, that is, if the process was not stopped at the chosen
    // point.
    return 11;
}

// Sets the owner of the slot of channel `handle` to `pid` with `stamp`; false without one.
bool forge_slot_owner(SharedDataManager& shared, std::uint32_t handle, std::uint32_t pid, std::uint32_t stamp) {
    return shared.with_table([&](SharedAddressTable& table) {
        // Taken by reference, so that the assignments change the table itself. The search goes by
        // handle alone and stops at the first match, so the handle has to be unique among the
        // slots.
        for (TpSessionOwner& slot : table.tp_owners) {
            if (slot.channel_handle != handle) continue;
            slot.owner_process = pid;
            slot.owner_start_stamp = stamp;
            return true;
        }
        return false;
    });
}

// A slot whose process has ended is free for its pair at once, however that process
// went: killed half-way through writing the slot, or ended with the slot written while
// its id now belongs to another process (this one, or a stranger still running).
TEST(TpSend, SlotOfAnEndedOwnerIsFreeForItsPairAtOnce) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    enum class Ending { KilledHalfWritten, IdNowOurs, IdNowAStrangers };
    for (const Ending ending : {Ending::KilledHalfWritten, Ending::IdNowOurs, Ending::IdNowAStrangers}) {
        SCOPED_TRACE(static_cast<int>(ending));
        ost_test::TempDir dir;
        // Declared outside the branches so that the child stays available until the end of the
        // round; in the last case its process must be running while the slot is claimed.
        std::optional<platform::Process> child;
        if (ending == Ending::KilledHalfWritten) {
            auto started = ost_test::start_scenario("tp_owner_stopped_half_written", {dir.path().string()});
            ASSERT_TRUE(started) << started.error().message;
            child = std::move(*started);
            // The child holds the table's mutex from here on, so the parent watches for the file
            // and does not look into the table until the child has been killed.
            ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(dir.path() / "paused"); }));
            child->kill();
            ASSERT_TRUE(child->wait(std::chrono::seconds(10)));
        } else {
            // The stranger runs a session on channel 98 and stays.
            auto started = ost_test::start_scenario("tp_owner_until_killed", {dir.path().string()});
            ASSERT_TRUE(started) << started.error().message;
            child = std::move(*started);
            ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(dir.path() / "taken"); }));
            // Both ids belong to a running process, so a check of the id alone would take the slot
            // for a held one.
            const std::uint32_t pid = ending == Ending::IdNowOurs ? platform::current_process_id() : child->pid();
            // One more than the real start stamp: the slot now looks as if written by an earlier
            // process with the same id. The stamp is what has to give it away.
            ASSERT_TRUE(forge_slot_owner(**shared, 98, pid, platform::process_start_stamp(pid) + 1));
        }

        Sender s(shared_manager(*shared, test_bus, 1));
        ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 2));
        auto frames = s.frames();
        ASSERT_EQ(frames.size(), 1u);
        expect_frame(frames[0], pgn_tp_cm, own, peer_node, rts_bytes(20, 3, 255), s.now());
        auto slots = taken_slots(**shared);
        // The claim has replaced the entry of channel 97 or 98, and the new one carries this
        // process's real id and start stamp.
        ASSERT_EQ(slots.size(), 1u);
        EXPECT_EQ(slots[0].channel_handle, 1u);
        EXPECT_EQ(slots[0].owner_process, platform::current_process_id());
        EXPECT_EQ(slots[0].owner_start_stamp, platform::current_process_start_stamp());
        s.tp().close_all();
        EXPECT_TRUE(taken_slots(**shared).empty());
    }
}

TEST(TpSend, SeventeenthSessionOnTheComputerWaitsForAFreeSlot) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    Sender busy(shared_manager(*shared, test_bus, 1));
    Sender late(shared_manager(*shared, test_bus, 2));
    // Sixteen different pairs, so none waits for another; together they use up the slots of the
    // shared table. The destination doubles as the tag.
    for (std::uint8_t destination = 1; destination <= 16; ++destination) {
        ASSERT_TRUE(busy.tp().send(message_to(destination, 20), destination));
    }
    EXPECT_EQ(busy.frames().size(), 16u);
    EXPECT_EQ(taken_slots(**shared).size(), 16u);

    // This pair is not in use by anyone. The message waits merely because no slot is free, and it
    // does so with the same 50 ms attempts as for a pair that is taken.
    ASSERT_TRUE(late.tp().send(message_to(0x40, 20), 1));
    EXPECT_EQ(late.commands(), std::vector<TxCommand>{TxTpScheduleTimeout{late.at(50ms)}});

    // Ending any one of the sixteen sessions is enough; the slot is not tied to the pair that used
    // it.
    busy.finish(7, 20);
    late.advance(50ms);
    late.tp().handle_timeouts();
    auto frames = late.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].message.header.destination_address, 0x40);

    busy.tp().close_all();
    late.tp().close_all();
    EXPECT_TRUE(taken_slots(**shared).empty());
}

TEST(TpSend, CloseDuringASessionEndsEverythingSilently) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    Sender s(shared_manager(*shared, test_bus, 1));
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 1));
    ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 2));  // queued behind the first
    ASSERT_TRUE(s.tp().send(message_to(255, 20), 3));
    s.peer(cts_bytes(2, 1));
    s.tp().handle_frame(cm(peer_node, 255, bam_bytes(9, 2)));  // a reception in progress too
    s.commands();
    // One slot for the pair with peer_node and one for the broadcast. Neither the queued message
    // nor the reception takes a slot.
    EXPECT_EQ(taken_slots(**shared).size(), 2u);

    s.tp().close_all();
    EXPECT_TRUE(taken_slots(**shared).empty());
    // Both queues end without a failure event or an abort frame for the sessions that were cut
    // off.
    EXPECT_TRUE(s.command_queue_ended());
    EXPECT_TRUE(s.event_queue_ended());
    EXPECT_EQ(s.tp().handle_timeouts(), std::nullopt);
    // After closing, the manager answers as one that was never set up.
    EXPECT_EQ(s.tp().send(message_to(peer_node, 20), 4).error(), (J1939Error{-10, "TP handler not initialized"}));
}

TEST(TpSend, DroppedManagerFreesItsSlots) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared) << shared.error().message;
    {
        // Nothing closes the manager here: leaving the block destroys it, and that alone has to
        // free the slot.
        Sender s(shared_manager(*shared, test_bus, 1));
        ASSERT_TRUE(s.tp().send(message_to(peer_node, 20), 1));
        EXPECT_EQ(taken_slots(**shared).size(), 1u);
    }
    EXPECT_TRUE(taken_slots(**shared).empty());
}

TEST(TpSession, PacketDataCoversTheMessageOnly) {
    CaptureLog log;
    // Used directly, without a manager, to reach packet numbers that a running transfer would not
    // ask for.
    TpSession session;
    session.message = message_to(peer_node, 9);
    session.next_packet = 1;
    auto first = session.packet_data();
    ASSERT_TRUE(first);
    // Data packets go out with 7 as the second header value, not with the 6 of the message they
    // carry; the addresses are those of the message.
    EXPECT_EQ(first->header, (J1939Header{pgn_tp_dt, 7, own, peer_node}));
    EXPECT_EQ(first->data, std::optional<Bytes>(packet_bytes(*session.message.data, 1)));
    // Packet n starts at byte (n - 1) * 7, so packet 2 starts at byte 7 and has two bytes left to
    // carry.
    session.next_packet = 2;
    EXPECT_EQ(session.packet_data()->data, std::optional<Bytes>(Bytes{2, 50, 57, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Nine bytes make two packets, so number 3 gives no frame and a warning rather than a packet
    // of fill bytes.
    session.next_packet = 3;
    EXPECT_FALSE(session.packet_data());
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, "Packet number larger than total packets 3, 2"));
    // Packet numbers start at 1. Number 0 gives the start index (0 - 1) * 7 = -7, which is refused
    // before any data is read.
    session.next_packet = 0;
    EXPECT_FALSE(session.packet_data());
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, "Start index -7 out of bounds for message size 9"));
}

}  // namespace
