// The commands of J1939 clients through the RP1210 exports, against the simulated driver:
// the codes of every command, the answers without a channel, address claims, the
// connection speed, exclusive use, the broadcast list on the wire, and both forms of the
// bit-rate change.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "j1939_test_client.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"
#include "test_support/wait.hpp"

namespace ostrel32 {
namespace {

using namespace j1939_test;
using namespace std::chrono_literals;

class J1939CommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        can_test::install_library();
    }
    void TearDown() override { obsim_clear_injections(); }

    // The records of the client's own target, as written.
    ClientRecords& client_records() { return records_; }

private:
    ClientRecords records_{"ostrel32::j1939_client"};
};

struct Case {
    std::int16_t number;
    Bytes data;
    std::int16_t code;
};

void expect_codes(std::int16_t client, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.number, client, c.data), c.code)
            << "command " << c.number << " with " << c.data.size() << " bytes";
    }
}

Bytes filter_entry(std::uint8_t flags, std::uint32_t pgn, std::uint8_t source, std::uint8_t destination) {
    return {flags, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16), 0, source, destination};
}

TEST_F(J1939CommandsTest, EachCommandAnswersItsCode) {
    Connected a(physical_device, "J1939");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    Bytes bad_second = filter_entry(0x01, 0xFEF1, 0, 0);
    const Bytes bad = filter_entry(0x01, 0x40000, 0, 0);  // PGN byte 3 is 4
    bad_second.insert(bad_second.end(), bad.begin(), bad.end());
    expect_codes(a, {
                        {4, Bytes(14, 0), 0},
                        {4, Bytes(8, 0), 144},
                        {4, bad_second, 144},
                        {4, {}, 0},
                        {16, {}, 144},
                        {16, {2}, 144},
                        {16, {1, 0}, 144},
                        {16, {0}, 0},
                        {19, Bytes(9, 0), 144},
                        {19, {0x85, 1, 2, 3, 4, 5, 6, 7, 8, 2}, 0},  // answered once the claim started
                        {22, {}, 144},
                        {22, {5, 0}, 0},
                        {25, {}, 144},
                        {25, {2}, 144},
                        {25, {1}, 0},
                        {27, {100, 0}, 144},
                        {27, {100, 0, 0, 0}, 0},
                        {31, {}, 144},
                        {31, {0x86}, 227},  // never claimed
                        {37, {}, 144},
                        {37, {0}, 144},
                        {37, {0, 3}, 144},
                        {37, {0, 8}, 144},
                        {37, {2, 5}, 144},
                        {37, {0, 5}, 0},  // already at 250 kbit/s: nothing to do
                        {37, {1, 5}, 0},
                        {39, {}, 0},
                        {45, Bytes(16, 0), 144},
                        {45, Bytes(17, 0), 0},
                        {5, Bytes(9, 0), 143},  // CAN filters
                        {21, {5, 0}, 143},      // the CAN broadcast list
                        {47, {0, 5}, 143},      // the CAN bit rate
                        {-1, {}, 143},
                    });
    // The rate the client already has left no change pending: sends are taken.
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x85, 0xFF)), 0);
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x85, 0xFF)), 0);
}

TEST_F(J1939CommandsTest, WithoutAChannelTheChannelCommandsAnswer151) {
    // Automatic detection on a quiet bus never ends: the client has no channel.
    Connected a(physical_device, "J1939:BAUD=AUTO");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    expect_codes(a, {
                        {19, {0x80, 1, 0, 0, 0, 0, 0, 0, 0, 2}, 151},
                        {31, {0x80}, 151},
                        {27, {100, 0, 0, 0}, 151},
                        {37, {0, 6}, 151},
                        {4, Bytes(7, 0), 0},
                    });
    const Speed speed = connection_speed(a);
    EXPECT_EQ(speed.result, 0);
    EXPECT_EQ(speed.text, "0");
}

TEST_F(J1939CommandsTest, ProtectAddressWaitsForTheOutcomeThenAllowsLongMessages) {
    Connected a(virtual_device, "J1939");
    Connected b(virtual_device, "J1939:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    EXPECT_EQ(send(a, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0))), 141);
    client_records().take();
    ASSERT_EQ(claim(a, 0x80, 0x1122334455667788), 0);
    EXPECT_EQ(client_records().take(),
              (std::vector<ClientRecords::Seen>{{logging::Level::Debug, false, "J1939 address claim succeeded: 80"}}));
    // The claim went out with the NAME, least significant byte first.
    EXPECT_EQ(next_message(b), received(0xEE00, 6, 0x80, 0xFF, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(send(a, record(0xFECA, 6, 0x80, 0xFF, Bytes(1785, 0))), 0);

    // Released, the address no longer allows long messages.
    ASSERT_EQ(command(31, a, {0x80}), 0);
    EXPECT_EQ(send(a, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0))), 141);
}

// Each phase ends with a marker from another source that its filters pass; messages of
// one sender arrive in order, so what came before the marker was filtered by that phase.
TEST_F(J1939CommandsTest, FiltersDecideWhatArrives) {
    Connected a(virtual_device, "J1939");
    Connected b(virtual_device, "J1939:CHANNEL=2");
    limit_reads(b);
    const auto phase = [&](std::vector<std::uint32_t> pgns, std::uint8_t marker_source) {
        for (std::uint32_t pgn : pgns) ASSERT_EQ(send(a, record(pgn, 6, 0x80, 0xFF)), 0);
        ASSERT_EQ(send(a, record(0xFEF9, 6, marker_source, 0xFF)), 0);
    };
    const auto arrived = [&](std::uint8_t marker_source) {
        std::vector<std::uint32_t> pgns;
        for (;;) {
            const Bytes r = next_message(b);
            if (r.size() < 6) return pgns;
            if (r[4] == marker_source) return pgns;
            pgns.push_back(r[0] | (r[1] << 8) | (r[2] << 16));
        }
    };
    // Only PGN 0xFEF2, or anything from 0x81, inclusive.
    Bytes entries = filter_entry(0x01, 0xFEF2, 0, 0);
    const Bytes from_81 = filter_entry(0x04, 0, 0x81, 0);
    entries.insert(entries.end(), from_81.begin(), from_81.end());
    ASSERT_EQ(command(4, b, entries), 0);
    phase({0xFEF1, 0xFEF2, 0xFEF3}, 0x81);
    EXPECT_EQ(arrived(0x81), std::vector<std::uint32_t>{0xFEF2});
    // Exclusive: everything the entries do not match.
    ASSERT_EQ(command(25, b, {1}), 0);
    phase({0xFEF1, 0xFEF2, 0xFEF3}, 0x82);
    EXPECT_EQ(arrived(0x82), (std::vector<std::uint32_t>{0xFEF1, 0xFEF3}));
    // Pass all empties the entries: new ones alone decide afterwards.
    ASSERT_EQ(command(3, b), 0);
    phase({0xFEF2}, 0x81);
    EXPECT_EQ(arrived(0x81), std::vector<std::uint32_t>{0xFEF2});
    ASSERT_EQ(command(25, b, {0}), 0);
    ASSERT_EQ(command(4, b, filter_entry(0x04, 0, 0x82, 0)), 0);
    phase({0xFEF1, 0xFEF2}, 0x82);
    EXPECT_EQ(arrived(0x82), std::vector<std::uint32_t>{});
}

TEST_F(J1939CommandsTest, ConnectionSpeedIsWrittenAsDecimalTextUntilTheDeviceIsLost) {
    Connected slow(physical_device, "J1939:BAUD=250");
    Connected fast(virtual_device, "J1939");  // the simulated virtual channel reports 500 kbit/s
    const Speed at_250k = connection_speed(slow);
    EXPECT_EQ(at_250k.result, 0);
    EXPECT_EQ(at_250k.text, "250000");
    EXPECT_EQ(connection_speed(fast).text, "500000");

    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_HARDWARE, 1), 0);
    ASSERT_EQ(send(slow, record(0xFEF1, 6, 0x80, 0xFF)), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return send(slow, record(0xFEF1, 6, 0x80, 0xFF)) == 142; }, 5s));
    EXPECT_EQ(connection_speed(slow).result, 142);
}

TEST_F(J1939CommandsTest, ExclusiveUseIsGrantedToTheOnlyClient) {
    Connected a(virtual_device, "J1939");
    {
        Connected second(virtual_device, "J1939");
        ASSERT_TRUE(is_client_id(second.id())) << second.id();
        EXPECT_EQ(command(29, a), 156);
    }
    EXPECT_EQ(command(29, a), 0);
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
}

TEST_F(J1939CommandsTest, BroadcastsRepeatOnTheWire) {
    Connected a(virtual_device, "J1939");
    Connected b(virtual_device, "J1939:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    const Bytes message = record(0xFEF1, 6, 0x80, 0xFF, {0xB0});
    Bytes add{1, 0, 100, 0, static_cast<std::uint8_t>(message.size()), 0};
    add.insert(add.end(), message.begin(), message.end());
    ASSERT_EQ(RP1210_SendCommand(22, a, reinterpret_cast<char*>(add.data()), static_cast<std::int16_t>(add.size())), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_message(b), received(0xFEF1, 6, 0x80, 0xFF, {0xB0})) << i;
    Bytes clear{3, 0xEE};
    ASSERT_EQ(RP1210_SendCommand(22, a, reinterpret_cast<char*>(clear.data()), 2), 0);
    EXPECT_EQ(clear[1], 1);
}

// An entry the transmit thread could never send as asked is refused when it is added:
// shorter than a send record, longer than the longest message, a transfer for a client
// whose application packetizes, or a transfer due at every pass (interval 0).
TEST_F(J1939CommandsTest, BroadcastEntriesThatCouldNeverBeSentAreRefused) {
    Connected plain(virtual_device, "J1939");
    const std::int16_t packetizing =
        RP1210_ClientConnect(nullptr, virtual_device, const_cast<char*>("J1939:CHANNEL=2"), 0, 0, 1);
    ASSERT_TRUE(is_client_id(packetizing)) << packetizing;
    const auto add = [](std::int16_t client, const Bytes& message, std::uint16_t interval_ms = 60000) {
        Bytes buffer{1, 0, static_cast<std::uint8_t>(interval_ms), static_cast<std::uint8_t>(interval_ms >> 8),
                     static_cast<std::uint8_t>(message.size()), static_cast<std::uint8_t>(message.size() >> 8)};
        buffer.insert(buffer.end(), message.begin(), message.end());
        return RP1210_SendCommand(22, client, reinterpret_cast<char*>(buffer.data()),
                                  static_cast<std::int16_t>(buffer.size()));
    };
    EXPECT_EQ(add(plain, {}), 144);
    EXPECT_EQ(add(plain, Bytes{0xF1, 0xFE, 0x00, 6, 0x80}), 144);  // no destination byte
    EXPECT_EQ(add(plain, record(0xFECA, 6, 0x80, 0xFF, Bytes(1786, 0))), 144);
    EXPECT_EQ(add(packetizing, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0))), 144);
    EXPECT_EQ(add(plain, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0)), 0), 144);
    // Sendable: a single frame, also at every pass, and a transfer once the client has
    // claimed an address, at an interval.
    EXPECT_EQ(add(plain, record(0xFEF1, 6, 0x80, 0xFF)), 0);
    EXPECT_EQ(add(plain, record(0xFEF1, 6, 0x80, 0xFF, Bytes(8, 0)), 0), 0);
    EXPECT_EQ(add(plain, record(0xFECA, 6, 0x80, 0xFF, Bytes(1785, 0))), 0);
    EXPECT_EQ(add(plain, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0)), 1), 0);
    EXPECT_EQ(add(packetizing, record(0xFECA, 6, 0x80, 0xFF, Bytes(8, 0))), 0);
    Bytes count{5, 0xEE};
    ASSERT_EQ(RP1210_SendCommand(22, plain, reinterpret_cast<char*>(count.data()), 2), 0);
    EXPECT_EQ(count[1], 4);
    EXPECT_EQ(RP1210_ClientDisconnect(packetizing), 0);
}

// Two clients on the two channels of the simulated interface, whose bus carries frames
// only between channels at the same bit rate.
class J1939BaudChangeTest : public J1939CommandsTest {};

// Address Claimed from 0x80 with NAME 0x1000, as a receiver reads it.
const Bytes claimed_by_80 = received(0xEE00, 6, 0x80, 0xFF, {0x00, 0x10, 0, 0, 0, 0, 0, 0});

// Reads with a limit long enough for a transfer of a few seconds.
void limit_reads_to_10s(std::int16_t client) { ASSERT_EQ(command(215, client, {100, 100}), 0); }

TEST_F(J1939BaudChangeTest, ASecondClientOnTheDeviceRefusesTheChange) {
    Connected a(physical_device, "J1939");
    Connected second(physical_device, "J1939");
    ASSERT_TRUE(is_client_id(second.id())) << second.id();
    EXPECT_EQ(command(37, a, {0, 6}), 156);
    EXPECT_EQ(command(37, a, {0, 9}), 156);  // the client count is looked at first
}

TEST_F(J1939BaudChangeTest, ImmediateChangeMovesTheBusOrRestoresTheOldRate) {
    struct Change {
        const char* name;
        std::int32_t refused_timings;  // bus-parameter settings the driver refuses
        std::int16_t code;
        const char* speed_after;
    };
    for (const Change c : {Change{"accepted", 0, 0, "500000"}, Change{"refused and restored", 1, 457, "250000"},
                           // the device retries a refused timing every second: refused for longer than the wait
                           Change{"refused and not restored", 10, 142, nullptr}}) {
        SCOPED_TRACE(c.name);
        Connected a(physical_device, "J1939");
        ASSERT_TRUE(is_client_id(a.id())) << a.id();
        if (c.refused_timings > 0) {
            ASSERT_EQ(obsim_inject(OBSIM_SET_BUS_PARAMS, -1, -1, obERR_PARAM, c.refused_timings), 0);
        }
        client_records().take();
        EXPECT_EQ(command(37, a, {0, 6}), c.code);
        obsim_clear_injections();
        EXPECT_EQ(client_records().take(), failed_change_records("J1939 baud change", a.id(), c.code));
        if (c.speed_after != nullptr) {
            EXPECT_EQ(connection_speed(a).text, c.speed_after);
            // The channel is back: the client sends again.
            EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
        }
        if (c.code == 0) {
            EXPECT_EQ(connect(physical_device, "J1939:BAUD=250"), 457);
            Connected same_rate(physical_device, "J1939:BAUD=500");
            EXPECT_TRUE(is_client_id(same_rate.id())) << same_rate.id();
        }
    }
}

TEST_F(J1939BaudChangeTest, ChangeAfterTheNextMessageSendsItAtTheOldRateFirst) {
    Connected a(physical_device, "J1939");
    Connected b(physical_device, "J1939:CHANNEL=2");
    ASSERT_TRUE(is_client_id(b.id())) << b.id();
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(command(37, a, {1, 7}), 0);
    ASSERT_EQ(command(37, a, {1, 6}), 0);  // replaces the rate asked for before
    ASSERT_EQ(connection_speed(a).text, "250000");

    const Bytes last_at_250k = record(0xFEF1, 6, 0x80, 0xFF, {0x25});
    ASSERT_EQ(send(a, last_at_250k), 0);
    // While the change runs, sends and further changes wait their turn.
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 151);
    EXPECT_EQ(command(37, a, {0, 5}), 151);
    EXPECT_EQ(next_message(b), received(0xFEF1, 6, 0x80, 0xFF, {0x25}));
    ASSERT_TRUE(ost_test::eventually([&] { return connection_speed(a).text == "500000"; }, 10s));
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) != 151; }, 10s));
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
}

TEST_F(J1939BaudChangeTest, ARequestForTheRateInUseCancelsAPendingChange) {
    for (const std::uint8_t form : {1, 0}) {
        SCOPED_TRACE(form == 0 ? "asked for at once" : "asked for after the next message");
        Connected a(physical_device, "J1939");
        ASSERT_EQ(command(37, a, {1, 6}), 0);
        ASSERT_EQ(command(37, a, {form, 5}), 0);  // the rate in use: nothing is to change
        ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
        // No change started with that message: the next one is taken at once.
        EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
        EXPECT_EQ(connection_speed(a).text, "250000");
    }
}

// A transfer that starts the change is given the time it takes: here 20 packets 200 ms
// apart, longer than the 3 s that the confirmation of a single frame may take.
TEST_F(J1939BaudChangeTest, ATransferThatStartsTheChangeIsWaitedForToItsEnd) {
    Connected a(physical_device, "J1939");
    Connected b(physical_device, "J1939:CHANNEL=2");  // acknowledges a's frames at 250 kbit/s
    limit_reads_to_10s(b);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(claim(a, 0x80, 0x1000), 0);
    EXPECT_EQ(next_message(b), claimed_by_80);
    ASSERT_EQ(command(27, a, {200, 0, 0, 0}), 0);
    ASSERT_EQ(command(37, a, {1, 6}), 0);
    const Bytes transfer = record(0xFECA, 6, 0x80, 0xFF, Bytes(140, 0x5A));
    ASSERT_EQ(send(a, transfer), 0);
    EXPECT_EQ(next_message(b), received(0xFECA, 0x80, 0x80, 0xFF, Bytes(140, 0x5A)));
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) != 151; }, 10s));
    EXPECT_EQ(connection_speed(a).text, "500000");
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
}

// A node on the bus of the simulated interface, an interface of its own plugged in when
// the simulated world lacks it: on the bus at 250 kbit/s while it lives, it acknowledges
// the frames written at that rate.
class NodeAt250k {
public:
    NodeAt250k() {
        ostbus::ChannelFilter filter;
        filter.serial = 777;
        filter.channel = 0;
        auto& network = ostbus::NetworkSystem::instance();
        auto identity = network.list_channels(filter);
        if (identity && identity->empty()) {
            EXPECT_GE(obsim_add_interface(R"({"description": "Peer", "ean": "20-00000-05555-5", "serial": 777,
                                              "channels": 1, "buses": [0]})"),
                      0);
            identity = network.list_channels(filter);
        }
        EXPECT_TRUE(identity && identity->size() == 1);
        if (!identity || identity->empty()) return;
        ostbus::BusSettings settings;
        settings.config = ostbus::BusConfig::classic({250000, 0.875, 0.001, 0.001});
        auto handle = network.open_channel(settings, identity->front(), ostbus::CanOpenFlags());
        EXPECT_TRUE(handle);
        if (!handle) return;
        EXPECT_EQ(obBusOn(handle->driver_handle()), 0);
        handle_.emplace(std::move(*handle));
    }

private:
    std::optional<ostbus::CanHandle> handle_;
};

// After a change of either form the client announces its address on the bus again, at
// the new rate, before its next message leaves.
TEST_F(J1939BaudChangeTest, TheAddressIsClaimedAgainAfterTheChangeBeforeTheNextMessage) {
    for (const std::uint8_t form : {0, 1}) {
        SCOPED_TRACE(form == 0 ? "at once" : "after the next message");
        const NodeAt250k node;  // confirms the message that starts a change after it
        Connected a(physical_device, "J1939");
        Connected observer(physical_device, "J1939:CHANNEL=2,BAUD=500");
        ASSERT_TRUE(is_client_id(observer.id())) << observer.id();
        limit_reads(observer);
        ASSERT_EQ(command(3, observer), 0);
        ASSERT_EQ(claim(a, 0x80, 0x1000), 0);
        ASSERT_EQ(command(37, a, {form, 6}), 0);
        if (form == 1) {
            ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF, {1})), 0);  // leaves at 250 kbit/s
            std::int16_t sent = 151;
            ASSERT_TRUE(ost_test::eventually(
                [&] { return (sent = send(a, record(0xFEF1, 6, 0x80, 0xFF, {2}))) != 151; }, 10s));
            ASSERT_EQ(sent, 0);
        } else {
            ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF, {2})), 0);
        }
        EXPECT_EQ(next_message(observer), claimed_by_80);
        EXPECT_EQ(next_message(observer), received(0xFEF1, 6, 0x80, 0xFF, {2}));
    }
}

TEST_F(J1939BaudChangeTest, FailedChangeAfterTheNextMessageLosesTheDevice) {
    Connected a(physical_device, "J1939");
    Connected b(physical_device, "J1939:CHANNEL=2");  // acknowledges a's frames
    ASSERT_EQ(command(37, a, {1, 6}), 0);
    ASSERT_EQ(obsim_inject(OBSIM_SET_BUS_PARAMS, -1, -1, obERR_PARAM, 10), 0);
    client_records().take();
    ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) != 151; }, 10s));
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 142);
    EXPECT_EQ(read_message(a, false).result, -142);
    const auto records = client_records().take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, fmt::format("J1939 baud change to 500000 failed for client ID {}", a.id()));
}

TEST_F(J1939BaudChangeTest, AMessageNobodyConfirmsLeavesTheRateAsItWas) {
    Connected a(physical_device, "J1939");  // alone at 250 kbit/s: nobody acknowledges its frames
    ASSERT_EQ(command(37, a, {1, 6}), 0);
    client_records().take();
    ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) != 151; }, 10s));
    EXPECT_EQ(connection_speed(a).text, "250000");
    const auto records = client_records().take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              fmt::format("Timed out waiting for deferred baud-change trigger Tx ack for client ID {}", a.id()));
}

TEST_F(J1939BaudChangeTest, DisconnectWaitsForARunningChangeAndLeavesNothingOpen) {
    const std::int16_t a = connect(physical_device, "J1939");
    ASSERT_TRUE(is_client_id(a)) << a;
    ASSERT_EQ(command(37, a, {1, 6}), 0);
    ASSERT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(a), 0);
    EXPECT_EQ(obsim_open_handle_count(), 0);
    Connected again(physical_device, "J1939");
    EXPECT_TRUE(is_client_id(again.id())) << again.id();
}

}  // namespace
}  // namespace ostrel32
