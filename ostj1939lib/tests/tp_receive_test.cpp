// Receive sessions of the transport protocol, options and frame dispatch, driven frame by
// frame with a hand-moved clock.
#include "tp_fixture.hpp"

namespace {

using namespace tp_test;

// 18 in decimal, the form in which session keys appear in the expected log texts.
constexpr std::uint8_t peer_node = 0x12;
// 128 in decimal, seen as dest_addr in the expected log texts.
constexpr std::uint8_t own = 0x80;
// Has to equal the default PGN of the byte builders, because the timeout test compares event
// headers with it.
constexpr std::uint32_t test_pgn = 0xFEF1;  // PDU2: kept as announced

// A receiving fixture that holds own, as protector or not.
struct Receiver : Fixture {
    // Runs after the base constructor, so queues and clock are in place before the address is
    // claimed.
    explicit Receiver(bool protector = true) { tp().set_claimed(own, protector); }
    // Sends packets first..last of `message` as the peer, in order.
    void send_packets(const Bytes& message, std::uint8_t first, std::uint8_t last, std::uint8_t destination = own) {
        // The counter is wider than a byte so that the loop would also end for last = 255; the
        // cast restores the one-byte sequence number.
        for (unsigned n = first; n <= last; ++n) {
            tp().handle_frame(dt(peer_node, destination, packet_bytes(message, static_cast<std::uint8_t>(n))));
        }
    }
};

TEST(TpOptions, RangesDefaultsAndTexts) {
    struct Case {
        std::uint32_t option;
        std::uint32_t initial;
        std::uint32_t low;
        std::uint32_t high;
        const char* text;
    };
    // The columns are option number, initial value, lowest and highest accepted value, and the
    // text of the refusal.
    const Case cases[] = {
        {2, 50, 0, 200, "Invalid value for interpacket time"},
        {3, 255, 1, 255, "Invalid value for max packets in RTS"},
        {4, 255, 1, 255, "Invalid value for max packets in CTS"},
        {5, 750, 0, 20000, "Invalid timeout value"},
        {6, 1250, 0, 20000, "Invalid timeout value"},
        {7, 1250, 0, 20000, "Invalid timeout value"},
        {8, 1050, 0, 20000, "Invalid timeout value"},
    };
    // Options need neither queues nor a clock, so a bare manager will do. It is shared by the
    // cases, and each leaves its option at the upper limit, so a later initial-value check would
    // also notice an option that changed another one.
    TpManager tp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(tp.get_option(c.option).value(), c.initial);
        ASSERT_TRUE(tp.set_option(c.option, c.low));
        EXPECT_EQ(tp.get_option(c.option).value(), c.low);
        ASSERT_TRUE(tp.set_option(c.option, c.high));
        EXPECT_EQ(tp.get_option(c.option).value(), c.high);
        // Tries the values just outside the range. Option 3 gets 256, 0xFFFFFFFF and 0; for a
        // lower limit of 0 there is nothing below, so option 2 gets 201 twice instead of a wrapped
        // value.
        for (std::uint32_t bad : {c.high + 1, 0xFFFFFFFFu, c.low == 0 ? c.high + 1 : c.low - 1}) {
            auto status = tp.set_option(c.option, bad);
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), (J1939Error{-1, c.text}));
        }
        EXPECT_EQ(tp.get_option(c.option).value(), c.high);  // a refused value changes nothing
    }
    // These are the numbers next to the valid block 2 to 8, plus 0. Reading and writing must fail
    // with the same error.
    for (std::uint32_t option : {0u, 1u, 9u}) {
        EXPECT_EQ(tp.get_option(option).error(), (J1939Error{-1, "Invalid option"}));
        EXPECT_EQ(tp.set_option(option, 1).error(), (J1939Error{-1, "Invalid option"}));
    }
}

TEST(TpSessionKey, LogForm) {
    // Both addresses are printed in decimal. Several tests below search the log for this exact
    // text, so a change of format breaks them too.
    EXPECT_EQ(fmt::format("{}", SessionKey{18, 255}), "SessionKey { src_addr: 18, dest_addr: 255 }");
}

TEST(TpReceive, BamOfNineBytesIsDeliveredAfterItsSecondPacket) {
    Receiver r;
    const Bytes message = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The PGN needs more than 16 bits, so this also checks that the third PGN byte of the
    // announcement is used.
    r.tp().handle_frame(cm(peer_node, 255, bam_bytes(9, 2, 0x1FEF1)));
    // Read with commands() rather than frames(), which would drop the schedule being checked.
    auto posted = r.commands();
    ASSERT_EQ(posted.size(), 1u);  // a broadcast is never answered, only timed
    EXPECT_EQ(posted[0], TxCommand(TxTpScheduleTimeout{r.at(750ms)}));

    r.advance(20ms);
    r.tp().handle_frame(dt(peer_node, 255, {1, 1, 2, 3, 4, 5, 6, 7}, 111));
    EXPECT_TRUE(r.events().empty());
    // The last packet carries 2 bytes and 5 bytes of padding.
    EXPECT_EQ(packet_bytes(message, 2), (Bytes{2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    r.tp().handle_frame(dt(peer_node, 255, packet_bytes(message, 2), 222));

    J1939Message expected;
    // The message takes the timestamp of the packet that completed it, 222, and not the 111 of the
    // first one.
    expected.timestamp = 222;
    expected.header = {0x1FEF1, 0, peer_node, 255};
    expected.data = message;
    EXPECT_EQ(r.events(), std::vector<ChannelEvent>{ChannelEvent::received(expected)});
    // The schedule was drained above, so this looks at the frames posted while the packets
    // arrived: a broadcast gets no End of Message Ack either.
    EXPECT_TRUE(r.frames().empty());
    EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);  // the session is gone
}

TEST(TpReceive, BroadcastsThatCannotBeReassembledAreIgnored) {
    struct Case {
        const char* name;
        std::uint8_t destination;
        Bytes announcement;
    };
    // Nine bytes fill two packets, 7 + 2, so the count in the first case is right and only the
    // destination is wrong, while the second case has a wrong count and a valid destination.
    const Case cases[] = {
        {"to one destination", own, bam_bytes(9, 2)},
        {"3 packets for 9 bytes", 255, bam_bytes(9, 3)},
        // 1786 bytes need 256 packets, 0 as one byte: more than a message may hold.
        {"1786 bytes", 255, bam_bytes(1786, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        r.tp().handle_frame(cm(peer_node, c.destination, c.announcement));
        // Looks at all commands, so even a scheduled timeout would fail the test: a refused
        // announcement must not start a session.
        EXPECT_TRUE(r.commands().empty());
        // These two packets would complete the nine-byte message if a session had been opened
        // after all.
        r.tp().handle_frame(dt(peer_node, c.destination, {1, 1, 2, 3, 4, 5, 6, 7}));
        r.tp().handle_frame(dt(peer_node, c.destination, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_TRUE(r.events().empty());
        // handle_timeouts() returns the next deadline while a session is open and nullopt when
        // there is none, which is how these tests see whether a session exists.
        EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
    }
}

TEST(TpReceive, BroadcastReachesChannelsWithoutClaimsAndRestartsOnANewAnnouncement) {
    Fixture f;  // holds no address at all
    const Bytes first = counting_bytes(20);
    const Bytes second = counting_bytes(10);
    // Three packets are announced and only the first is sent, so the session is still open when
    // the second announcement arrives.
    f.tp().handle_frame(cm(peer_node, 255, bam_bytes(20, 3)));
    f.tp().handle_frame(dt(peer_node, 255, packet_bytes(first, 1)));
    // A second announcement replaces the first session without an event.
    f.tp().handle_frame(cm(peer_node, 255, bam_bytes(10, 2)));
    // Numbering starts again at 1. Had the old session survived, it would be waiting for packet 2
    // and would end with an error here.
    f.tp().handle_frame(dt(peer_node, 255, packet_bytes(second, 1)));
    f.tp().handle_frame(dt(peer_node, 255, packet_bytes(second, 2), 5));
    auto events = f.events();
    // Exactly one event: the abandoned first message leaves no trace, neither as an error nor as
    // partial data.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChannelEventKind::Received);
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(second));
}

TEST(TpReceive, OutOfOrderBroadcastPacketEndsTheSessionWithWhatArrived) {
    // After packet 1 the session waits for packet 2. The elements are typed as bytes so that the
    // list does not become one of int.
    for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{4}}) {  // 0, a skip, beyond the total
        // Cast to int because a byte would be streamed into the trace as a character.
        SCOPED_TRACE(static_cast<int>(bad));
        CaptureLog log;
        Receiver r;
        const Bytes message = counting_bytes(20);
        r.tp().handle_frame(cm(peer_node, 255, bam_bytes(20, 3)));
        r.tp().handle_frame(dt(peer_node, 255, packet_bytes(message, 1)));
        // For 3 the packet holds real message bytes, and the comparison below shows that they are
        // not stored. For 0 and 4 it holds padding only.
        r.tp().handle_frame(dt(peer_node, 255, packet_bytes(message, bad), 77));
        EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                                 "Received out-of-order TP.DT packet in BAM session, aborting session "
                                 "SessionKey { src_addr: 18, dest_addr: 255 }"));
        // The event carries the full announced size: 7 received bytes followed by 13 zeros.
        Bytes so_far(20, 0);
        std::copy_n(message.begin(), 7, so_far.begin());
        auto events = r.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, ChannelEventKind::ReceiveError);
        // The timestamp is that of the packet that broke the order.
        EXPECT_EQ(events[0].message.timestamp, std::optional<std::uint64_t>(77));
        EXPECT_EQ(events[0].message.data, std::optional<Bytes>(so_far));
        EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
    }
}

TEST(TpReceive, RtsIsAnsweredOnlyByTheProtectorOfItsDestination) {
    struct Case {
        const char* name;
        bool claimed;
        bool protector;
        bool answers;
        bool receives;
    };
    // Holding the address decides whether the message is received; being its protector decides
    // whether the peer gets answers. The middle row therefore listens in silence.
    const Case cases[] = {
        {"address not held", false, false, false, false},
        {"held, not protector", true, false, false, true},
        {"protector", true, true, true, true},
    };
    const Bytes message = counting_bytes(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.claimed) f.tp().set_claimed(own, c.protector);
        // Protecting 0x90 must not make the channel answer for own, so a lookup that ignored the
        // destination would fail the first two rows.
        f.tp().set_claimed(0x90, true);  // another address of the channel changes nothing
        f.tp().handle_frame(cm(peer_node, own, rts_bytes(10, 2, 255, 0xEF00)));
        auto frames = f.frames();
        if (c.answers) {
            ASSERT_EQ(frames.size(), 1u);
            // Source and destination are swapped in the answer. The peer allows 255 packets per
            // CTS, but the message has two, so both are requested from number 1.
            expect_frame(frames[0], pgn_tp_cm, own, peer_node, cts_bytes(2, 1, 0xEF00), f.now());
        } else {
            EXPECT_TRUE(frames.empty());
        }
        // The packets are sent in every case, because a channel that is not the protector still
        // has to collect them when another node answers the peer.
        f.tp().handle_frame(dt(peer_node, own, packet_bytes(message, 1)));
        f.tp().handle_frame(dt(peer_node, own, packet_bytes(message, 2), 9));
        frames = f.frames();
        if (c.answers) {
            ASSERT_EQ(frames.size(), 1u);
            // The End of Message Ack repeats the size, packet count and PGN of the RTS.
            expect_frame(frames[0], pgn_tp_cm, own, peer_node, eom_bytes(10, 2, 0xEF00), f.now());
        } else {
            EXPECT_TRUE(frames.empty());
        }
        auto events = f.events();
        if (c.receives) {
            J1939Message expected;
            expected.timestamp = 9;
            expected.header = {0xEF00, 0, peer_node, own};
            expected.data = message;
            EXPECT_EQ(events, std::vector<ChannelEvent>{ChannelEvent::received(expected)});
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST(TpReceive, RtsThatCannotBeServedIsAbortedByTheProtector) {
    struct Case {
        const char* name;
        std::uint16_t size;
        std::uint8_t total;
        std::uint8_t reason;
    };
    // Twenty bytes need three packets (7 + 7 + 6), so both 4 and 2 are refused with reason 250. A
    // size above 1785 has its own reason, 9.
    const Case cases[] = {
        {"1786 bytes", 1786, 0, 9},
        {"packet count does not match size", 20, 4, 250},
        {"packet count short", 20, 2, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel that is not the protector must refuse the RTS as well, but without sending
        // anything.
        for (bool protector : {true, false}) {
            Receiver r(protector);
            r.tp().handle_frame(cm(peer_node, own, rts_bytes(c.size, c.total, 255, 0xEF00)));
            auto frames = r.frames();
            if (protector) {
                ASSERT_EQ(frames.size(), 1u);
                expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(c.reason, 1, 0xEF00), r.now());
            } else {
                EXPECT_TRUE(frames.empty());
            }
            EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);  // no session
        }
    }
}

TEST(TpReceive, CtsWindowsFollowTheSmallerOfOfferAndOption) {
    Receiver r;
    // The option allows 16 packets while the RTS below offers 4, so 4 is the window. The
    // retransmission tests cover the opposite case.
    ASSERT_TRUE(r.tp().set_option(4, 16));
    const Bytes message = counting_bytes(40);  // 6 packets
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(40, 6, 4)));
    auto posted = r.commands();
    // The order is fixed: the timeout is scheduled first, then the CTS is posted.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], TxCommand(TxTpScheduleTimeout{r.at(1250ms)}));
    expect_frame(std::get<TxSend>(posted[1]), pgn_tp_cm, own, peer_node, cts_bytes(4, 1), r.now());

    r.advance(10ms);
    // Packets inside a window are not answered one by one; the CTS follows only after the fourth.
    r.send_packets(message, 1, 3);
    EXPECT_TRUE(r.frames().empty());
    EXPECT_EQ(r.tp().handle_timeouts(), r.at(10ms + 750ms));  // T1 after an in-window packet
    r.send_packets(message, 4, 4);
    auto frames = r.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Two of the six packets remain, fewer than the window of four, so the CTS asks for 2 starting
    // at 5.
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, cts_bytes(2, 5), r.now());
    EXPECT_EQ(r.tp().handle_timeouts(), r.at(10ms + 1250ms));  // T2 after the next CTS

    r.send_packets(message, 5, 6);
    frames = r.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The last packet ends the message, so the End of Message Ack takes the place of another CTS.
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, eom_bytes(40, 6), r.now());
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(message));
}

TEST(TpReceive, MissingPacketIsRequestedTwiceThenTheSessionIsAborted) {
    CaptureLog log;
    Receiver r;
    // The option is now the smaller limit: 5 against the 255 offered in the RTS.
    ASSERT_TRUE(r.tp().set_option(4, 5));
    const Bytes message = counting_bytes(70);  // 10 packets, windows of 5
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(70, 10, 255)));
    // Throws away the first CTS so that the later counts cover only the repeat requests.
    r.frames();
    r.send_packets(message, 1, 2);
    // Packet 2 was the last one in order, so this deadline is T1 from the start time. It is kept
    // for comparison after the requests.
    const auto deadline = r.tp().handle_timeouts();

    // Moves the clock so that a deadline set anew by a later packet would differ from the saved
    // one.
    r.advance(100ms);
    r.send_packets(message, 4, 4);  // not the end of the window: logged only
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, "Received out-of-order TP.DT packet, 3 != 4"));
    EXPECT_TRUE(r.frames().empty());
    // Packet 5 closes the window while 3 is missing. The request covers everything from the gap to
    // the end of the window: 5 - 3 + 1 = 3 packets starting at 3.
    for (int request = 1; request <= 2; ++request) {
        r.send_packets(message, 5, 5);
        auto frames = r.frames();
        ASSERT_EQ(frames.size(), 1u);
        expect_frame(frames[0], pgn_tp_cm, own, peer_node, cts_bytes(3, 3), r.now());
    }
    EXPECT_TRUE(log.contains(logging::Level::Info, tp_target,
                             "Request retransmission of missing packets SessionKey { src_addr: 18, dest_addr: 128 }"));
    EXPECT_EQ(r.tp().handle_timeouts(), deadline);  // requests leave the deadline alone

    // The third time the window closes with the gap still open, the limit of two requests is used
    // up and an Abort with reason 5 goes out.
    r.send_packets(message, 5, 5);
    auto frames = r.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(5, 1), r.now());
    EXPECT_TRUE(log.contains(
        logging::Level::Warn, tp_target,
        "Maximum retransmissions reached, aborting session SessionKey { src_addr: 18, dest_addr: 128 }"));
    // This ending posts the Abort alone. A timeout or an Abort from the sender, tested below,
    // posts a ReceiveError event instead.
    EXPECT_TRUE(r.events().empty());
    EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
}

TEST(TpReceive, RetransmittedPacketsCompleteTheWindow) {
    Receiver r;
    ASSERT_TRUE(r.tp().set_option(4, 5));
    const Bytes message = counting_bytes(49);  // 7 packets
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(49, 7, 255)));
    r.frames();
    r.send_packets(message, 1, 2);
    // Packet 4 only leaves a log record; packet 5 ends the window and triggers the request.
    r.send_packets(message, 4, 5);
    ASSERT_EQ(r.frames().size(), 1u);  // CTS (3, 3)
    // Packets 4 and 5 are sent again although they arrived before, since the request covers the
    // window from the gap onwards.
    r.send_packets(message, 3, 5);
    auto frames = r.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The first window is complete with packet 5, so the next CTS asks for the remaining two, 6
    // and 7.
    expect_frame(frames[0], pgn_tp_cm, own, peer_node, cts_bytes(2, 6), r.now());
    r.send_packets(message, 6, 7);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChannelEventKind::Received);
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(message));
}

TEST(TpReceive, ShortPacketIsIgnoredAndTheSessionGoesOn) {
    CaptureLog log;
    Receiver r;
    const Bytes message = counting_bytes(9);
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(9, 2, 255)));
    r.send_packets(message, 1, 1);
    // Even the exact rest of the message is refused without its padding.
    r.tp().handle_frame(dt(peer_node, own, {2, message[7], message[8]}));
    // The lengths in the record leave out the sequence byte: a frame of 3 bytes has 2 bytes of
    // data where 7 are required.
    EXPECT_TRUE(
        log.contains(logging::Level::Warn, tp_target, "Ignoring TP.DT packet with invalid data length, 2 != 7"));
    EXPECT_TRUE(r.events().empty());
    // The same packet is accepted once it is padded, which shows that the refused one did not move
    // the expected sequence number on.
    r.send_packets(message, 2, 2);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(message));
}

// Whatever a node on the bus sends, in whatever order, the receive side neither writes
// outside a message nor opens a session that its packets could not fill.
TEST(TpReceive, HostileFrameSequencesHaveFixedOutcomes) {
    const Bytes seven = counting_bytes(7);
    const Bytes twenty = counting_bytes(20);
    struct Case {
        const char* name;
        std::vector<J1939Message> frames;
        std::vector<Bytes> answers;      // TP.CM frames posted back to the peer, in order
        std::vector<std::size_t> sizes;  // data sizes of the Received events, in order
        // Number of ReceiveError events, counted apart from the received messages.
        std::size_t receive_errors;
        // Whether a deadline is still pending after the last frame, meaning that a session is
        // still open.
        bool session_left;
    };
    // Announcements must have a size of 1 to 1785 and exactly the packet count that size needs. A
    // wrong sequence number is treated differently by session kind: a broadcast ends with one
    // ReceiveError, while a session with a CTS stays open. Where both a size limit and a count are
    // broken, as with 65535 bytes in 255 packets, the size decides and the reason is 9. The 3-byte
    // BAM yields 3 bytes although its packet carries 7.
    const Case cases[] = {
        {"RTS of 0 bytes in 0 packets",
         {cm(peer_node, own, rts_bytes(0, 0, 255)), dt(peer_node, own, packet_bytes(seven, 1)),
          dt(peer_node, own, packet_bytes(seven, 2))},
         {abort_bytes(250, 1)}, {}, 0, false},
        {"RTS of 0 bytes in 1 packet", {cm(peer_node, own, rts_bytes(0, 1, 255))}, {abort_bytes(250, 1)}, {}, 0, false},
        {"RTS of 1 byte in 1 packet",
         {cm(peer_node, own, rts_bytes(1, 1, 255)), dt(peer_node, own, {1, 42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {cts_bytes(1, 1), eom_bytes(1, 1)}, {1}, 0, false},
        {"RTS of 7 bytes in 1 packet",
         {cm(peer_node, own, rts_bytes(7, 1, 255)), dt(peer_node, own, packet_bytes(seven, 1))},
         {cts_bytes(1, 1), eom_bytes(7, 1)}, {7}, 0, false},
        {"RTS of 8 bytes in 1 packet", {cm(peer_node, own, rts_bytes(8, 1, 255))}, {abort_bytes(250, 1)}, {}, 0, false},
        {"RTS of 20 bytes in 2 packets", {cm(peer_node, own, rts_bytes(20, 2, 255))}, {abort_bytes(250, 1)}, {}, 0,
         false},
        {"RTS of 20 bytes in 255 packets", {cm(peer_node, own, rts_bytes(20, 255, 255))}, {abort_bytes(250, 1)}, {}, 0,
         false},
        {"RTS of 1786 bytes", {cm(peer_node, own, rts_bytes(1786, 0, 255))}, {abort_bytes(9, 1)}, {}, 0, false},
        {"RTS of 65535 bytes", {cm(peer_node, own, rts_bytes(65535, 255, 255))}, {abort_bytes(9, 1)}, {}, 0, false},
        {"BAM of 0 bytes in 0 packets",
         {cm(peer_node, 255, bam_bytes(0, 0)), dt(peer_node, 255, packet_bytes(seven, 1)),
          dt(peer_node, 255, packet_bytes(seven, 2))},
         {}, {}, 0, false},
        {"BAM of 8 bytes in 1 packet", {cm(peer_node, 255, bam_bytes(8, 1)), dt(peer_node, 255, packet_bytes(seven, 1))},
         {}, {}, 0, false},
        {"BAM of 1786 bytes", {cm(peer_node, 255, bam_bytes(1786, 0))}, {}, {}, 0, false},
        {"BAM of 3 bytes in 1 packet",
         {cm(peer_node, 255, bam_bytes(3, 1)), dt(peer_node, 255, packet_bytes(seven, 1))}, {}, {3}, 0, false},
        {"packet with sequence 0",
         {cm(peer_node, own, rts_bytes(20, 3, 255)), dt(peer_node, own, {0, 1, 2, 3, 4, 5, 6, 7})},
         {cts_bytes(3, 1)}, {}, 0, true},
        {"packet beyond the count",
         {cm(peer_node, own, rts_bytes(20, 3, 255)), dt(peer_node, own, packet_bytes(twenty, 1)),
          dt(peer_node, own, packet_bytes(twenty, 2)), dt(peer_node, own, {4, 1, 2, 3, 4, 5, 6, 7})},
         {cts_bytes(3, 1)}, {}, 0, true},
        {"broadcast packet with sequence 0",
         {cm(peer_node, 255, bam_bytes(20, 3)), dt(peer_node, 255, {0, 1, 2, 3, 4, 5, 6, 7})}, {}, {}, 1, false},
        {"broadcast packet beyond the count",
         {cm(peer_node, 255, bam_bytes(7, 1)), dt(peer_node, 255, {2, 1, 2, 3, 4, 5, 6, 7})}, {}, {}, 1, false},
        {"short packets",
         {cm(peer_node, own, rts_bytes(20, 3, 255)), dt(peer_node, own, {1, 1, 2, 3, 4, 5, 6}),
          dt(peer_node, own, {1, 1}), dt(peer_node, own, {3, 1, 2, 3, 4, 5, 6})},
         {cts_bytes(3, 1)}, {}, 0, true},
        {"unsolicited CTS", {cm(peer_node, own, cts_bytes(255, 1))}, {}, {}, 0, false},
        {"unsolicited CTS for packet 0", {cm(peer_node, own, cts_bytes(0, 0))}, {}, {}, 0, false},
        {"unsolicited End of Message Ack", {cm(peer_node, own, eom_bytes(0, 0))}, {}, {}, 0, false},
        {"unsolicited Abort as sender", {cm(peer_node, own, abort_bytes(3, 0))}, {}, {}, 0, false},
        {"unsolicited Abort as receiver", {cm(peer_node, own, abort_bytes(3, 1))}, {}, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        // A new fixture for each case, so a session left open by one row cannot affect the next.
        Receiver r;
        // The clock does not move during the sequence, so a session that is gone afterwards was
        // ended by a frame and not by a timeout.
        for (const J1939Message& frame : c.frames) r.tp().handle_frame(frame);
        std::vector<Bytes> answers;
        // A posted frame without data would count as an empty answer and fail the comparison below
        // instead of throwing.
        for (const TxSend& sent : r.frames()) answers.push_back(sent.message.data.value_or(Bytes{}));
        EXPECT_EQ(answers, c.answers);
        std::vector<std::size_t> sizes;
        std::size_t receive_errors = 0;
        for (const ChannelEvent& event : r.events()) {
            if (event.kind == ChannelEventKind::Received) sizes.push_back(event.message.size());
            if (event.kind == ChannelEventKind::ReceiveError) ++receive_errors;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(receive_errors, c.receive_errors);
        // Read last, after frames and events were drained, so anything this call might post cannot
        // mix with the results compared above.
        EXPECT_EQ(r.tp().handle_timeouts().has_value(), c.session_left);
    }
}

TEST(TpReceive, RefusedBroadcastsLeaveADebugRecord) {
    CaptureLog log;
    Receiver r;
    r.tp().handle_frame(cm(peer_node, 255, bam_bytes(0, 0)));
    // The source address is written in hexadecimal here, so 0x12 appears as 12, unlike the decimal
    // 18 of the session keys.
    EXPECT_TRUE(log.contains(logging::Level::Debug, tp_target, "Ignoring BAM of 0 bytes in 0 packets from 12"));
}

TEST(TpReceive, SilenceEndsTheSessionWithAnAbortFromTheResponder) {
    struct Case {
        const char* name;
        bool bam;
        bool protector;
        // Clock step after the announcement and packet 1, both of which are handled at the start
        // time.
        std::chrono::milliseconds after_announcement;
        bool abort;
    };
    // The BAM row advances by exactly T1, so a deadline that has just been reached already counts
    // as expired. The RTS rows wait for 1250 ms, past the 750 ms that apply once a packet has
    // arrived.
    const Case cases[] = {
        {"RTS, protector", false, true, 1250ms, true},
        {"RTS, not protector", false, false, 1250ms, false},
        {"BAM", true, false, 750ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        Receiver r(c.protector);
        const std::uint8_t destination = c.bam ? 255 : own;
        r.tp().handle_frame(cm(peer_node, destination, c.bam ? bam_bytes(14, 2) : rts_bytes(14, 2, 255)));
        // One of two packets arrives, so the session is in the middle of its data when the sender
        // falls silent.
        r.send_packets(counting_bytes(14), 1, 1, destination);
        // Removes the CTS that the protector row posted, so that only the timeout's own frames are
        // counted.
        r.frames();
        r.advance(c.after_announcement);  // T1 after packet 1 ends it first
        EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
        // Doubled braces are fmt's escape for literal ones; the single pair takes the destination.
        EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                                 fmt::format("TP RX session SessionKey {{ src_addr: 18, dest_addr: {} }} timed out in "
                                             "state ReceivingData",
                                             destination)));
        auto frames = r.frames();
        if (c.abort) {
            ASSERT_EQ(frames.size(), 1u);
            expect_frame(frames[0], pgn_tp_cm, own, peer_node, abort_bytes(3, 1), r.now());
        } else {
            EXPECT_TRUE(frames.empty());
        }
        auto events = r.events();
        // Each row reports the failure to the channel, including the two that send nothing on the
        // bus.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, ChannelEventKind::ReceiveError);
        // No frame caused the event, so there is no timestamp to pass on.
        EXPECT_EQ(events[0].message.timestamp, std::nullopt);
        EXPECT_EQ(events[0].message.header, (J1939Header{test_pgn, 0, peer_node, destination}));
        // The full announced size is reported, although only 7 of the 14 bytes arrived.
        EXPECT_EQ(events[0].message.size(), 14u);
    }
}

TEST(TpReceive, SenderSilentAfterTheCtsTimesOutAfterT2) {
    Receiver r;
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(9, 2, 255)));
    r.frames();
    // One millisecond before T2 the session still stands and its deadline is unchanged. With no
    // packet received yet, the shorter T1 does not apply.
    r.advance(1249ms);
    EXPECT_EQ(r.tp().handle_timeouts(), r.at(1250ms));
    EXPECT_TRUE(r.events().empty());
    r.advance(1ms);
    EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
    // One frame and one event: the timeout is reported both to the peer and to the channel.
    ASSERT_EQ(r.frames().size(), 1u);
    ASSERT_EQ(r.events().size(), 1u);
}

TEST(TpReceive, SenderAbortEndsTheSessionWithWhatArrived) {
    CaptureLog log;
    Receiver r;
    const Bytes message = counting_bytes(20);
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(20, 3, 255)));
    r.send_packets(message, 1, 1);
    // Discards the CTS, so the check at the end sees only what the Aborts cause.
    r.frames();
    r.tp().handle_frame(cm(peer_node, own, abort_bytes(250, 1)));  // role 1 concerns our sending
    r.tp().handle_frame(cm(peer_node, own, abort_bytes(250, 7)));  // no role at all
    EXPECT_TRUE(r.events().empty());
    // Role 0 comes from the sender of the message and ends the receive session. PGN 0xFEF2 is
    // 65266 while the session has 65265; the mismatch is logged but does not keep the session
    // alive.
    r.tp().handle_frame(cm(peer_node, own, abort_bytes(3, 0, 0xFEF2), 444));
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                             "TP Rx session aborted by remote SessionKey { src_addr: 18, dest_addr: 128 }, reason 3"));
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target,
                             "Abort PGN 65266 does not match session PGN 65265, abort anyway"));
    // Seven bytes from packet 1 and zeros for the 13 that did not arrive, the same form as after a
    // broken broadcast.
    Bytes so_far(20, 0);
    std::copy_n(message.begin(), 7, so_far.begin());
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChannelEventKind::ReceiveError);
    // Taken from the Abort frame, as that is what ended the session.
    EXPECT_EQ(events[0].message.timestamp, std::optional<std::uint64_t>(444));
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(so_far));
    // An Abort from the peer is not answered with another one.
    EXPECT_TRUE(r.frames().empty());
    EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
}

TEST(TpReceive, NewRtsReplacesTheRunningSessionWithoutAnEvent) {
    Receiver r;
    const Bytes second = counting_bytes(9);
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(20, 3, 255)));
    r.send_packets(counting_bytes(20), 1, 1);
    // Same peer and destination, hence the same session key, but a different size and PGN. The new
    // PGN shows below which announcement the event belongs to.
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(9, 2, 255, 0xFECA)));
    EXPECT_TRUE(r.events().empty());
    // The old session was waiting for packet 2; that packet 1 is accepted shows that the sequence
    // began again.
    r.send_packets(second, 1, 2);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.header.pgn, 0xFECAu);
    EXPECT_EQ(events[0].message.data, std::optional<Bytes>(second));
}

TEST(TpReceive, AnnouncedPduOnePgnLosesItsLowByte) {
    Receiver r;
    // The middle byte 0xEF is below 0xF0, which makes this a PDU1 number whose low byte is a
    // destination and not part of the PGN. So 0x34 is cleared while the page bit above stays:
    // 0x1EF34 becomes 0x1EF00.
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(9, 2, 255, 0x1EF34)));
    r.send_packets(counting_bytes(9), 1, 2);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.header.pgn, 0x1EF00u);
}

TEST(TpReceive, MalformedFramesAreLoggedOrIgnored) {
    CaptureLog log;
    Receiver r;
    // A sequence number with no data behind it. This frame, the empty one and the one without data
    // each give the same record, hence the count of 3 below.
    r.tp().handle_frame(dt(peer_node, own, {1}));
    r.tp().handle_frame(frame(pgn_tp_dt, peer_node, own, {}));
    J1939Message no_data = dt(peer_node, own, {});
    // frame() fills in the optional even for an empty vector, so it has to be cleared by hand to
    // get a message with no data at all.
    no_data.data.reset();
    r.tp().handle_frame(no_data);
    // 0x22 is 34 in decimal, the form used in the log record.
    r.tp().handle_frame(cm(peer_node, own, {0x22, 0, 0, 0, 0, 0, 0, 0}));
    r.tp().handle_frame(cm(peer_node, own, {0x10, 9, 0, 2, 255, 0xF1, 0xFE}));  // 7 bytes: ignored
    r.tp().handle_frame(dt(peer_node, own, {1, 1, 2, 3, 4, 5, 6, 7}));       // no session
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Received TP.DT message with invalid data"), 3);
    EXPECT_TRUE(log.contains(logging::Level::Warn, tp_target, "Unknown TP.CM control byte: 34"));
    // Three records for the bad packets and one for the control byte. The total shows that the
    // 7-byte TP.CM frame and the packet without a session pass silently.
    EXPECT_EQ(messages.size(), 4u);
    EXPECT_TRUE(r.commands().empty());
    EXPECT_TRUE(r.events().empty());
}

TEST(TpReceive, NothingStartsOnceTheChannelIsClosing) {
    Receiver r;
    // Closes a manager with no session running, so the checks below concern only the frames that
    // arrive afterwards.
    r.tp().close_all();
    // Outside of closing, this RTS would be answered with a CTS and the BAM after it would
    // schedule a timeout.
    r.tp().handle_frame(cm(peer_node, own, rts_bytes(9, 2, 255)));
    r.tp().handle_frame(cm(peer_node, 255, bam_bytes(9, 2)));
    EXPECT_EQ(r.tp().handle_timeouts(), std::nullopt);
    // Ended, and not merely empty: whoever reads the queues learns that nothing more will come.
    // The same must hold for the event queue.
    EXPECT_TRUE(r.command_queue_ended());
    EXPECT_TRUE(r.event_queue_ended());
}

}  // namespace
