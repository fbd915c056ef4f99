// The export frames in-process, with scripted clients in the client table.
#include "ostrel32/rp1210_api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "connect/client_table.hpp"
#include "exports/result_codes.hpp"
#include "platform/log.hpp"
#include "process/process_state.hpp"
#include "test_support/capture_log.hpp"

namespace {

using namespace ostrel32;
using std::chrono::nanoseconds;

// ---- a scripted client ------------------------------------------------------------------

struct Script {
    // What the client answers.
    ClientKind kind = ClientKind::Can;
    // A default status counts as success, so a new script's client accepts messages until a test
    // sets a failure here.
    ost::Status send_result;
    // Checked before a queue is handed out, so a failure here leaves the records untouched.
    std::optional<ost::Error> read_check_failure;
    // Taken from the front; an error entry is used up like a record, and an empty deque makes a
    // pop answer 0 bytes.
    std::deque<ost::Result<std::vector<std::uint8_t>>> records;  // what pops give
    ost::Result<std::uint64_t> firmware = ost::fail(142, "no device");
    ost::Result<std::uint32_t> bus_type = ost::fail(142, "no device");
    // When false, the client fails before it makes a probe, so `probes` stays 0.
    bool has_device = true;
    // Read when the probe runs, not when it is made.
    ost::Status probe_result;
    bool throw_on_send = false;
    // What the client saw.
    std::vector<std::vector<std::uint8_t>> sent;
    // Gets one entry per pop, even when that pop yields nothing or an error.
    std::vector<nanoseconds> pop_waits;
    std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> kind_commands;
    // Empty until the client is first told, which keeps "never called" apart from "switched off".
    std::optional<bool> receive_enabled;
    int pass_all = 0, discard_all = 0, disconnects = 0, probes = 0;
    // Set by the client's destructor; the test shares ownership of the script and so can still
    // read it after the client is gone.
    bool destroyed = false;
};

// Serves the records of the shared script. The queue keeps no position of its own, so a new queue
// for each read carries on where the last one stopped.
class ScriptedQueue : public ReceiveQueue {
public:
    explicit ScriptedQueue(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    // The entry leaves the deque before its size is checked, so a record too large for `out` is
    // used up: 9 bytes offered to an 8-byte buffer give 141, and the next pop moves on to the
    // following entry.
    ost::Result<std::size_t> pop(std::span<std::uint8_t> out, nanoseconds wait) override {
        script_->pop_waits.push_back(wait);
        if (script_->records.empty()) return std::size_t{0};
        auto next = std::move(script_->records.front());
        script_->records.pop_front();
        if (!next) return ost::fail(next.error());
        if (next->size() > out.size()) return ost::fail(141, "Output buffer too small for message");
        std::memcpy(out.data(), next->data(), next->size());
        return next->size();
    }

private:
    std::shared_ptr<Script> script_;
};

// Answers from a script and notes in it what the exports asked for. Since the test holds the same
// script, it can change the answers between calls and inspect the results after the table has
// released the client.
class ScriptedClient : public ProtocolClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    ~ScriptedClient() override { s_->destroyed = true; }
    ClientKind kind() const override { return s_->kind; }
    ost::Status send_message(std::span<const std::uint8_t> record) override {
        // Thrown before the message is stored, so a failed allocation leaves no trace in `sent`.
        if (s_->throw_on_send) throw std::bad_alloc();
        s_->sent.emplace_back(record.begin(), record.end());
        return s_->send_result;
    }
    ost::Result<std::shared_ptr<ReceiveQueue>> check_read() override {
        if (s_->read_check_failure) return ost::fail(*s_->read_check_failure);
        return std::shared_ptr<ReceiveQueue>(std::make_shared<ScriptedQueue>(s_));
    }
    // Notes the number and data before deciding, so the refused 999 is listed too. The answer 7
    // differs from the 0 of plain success, which shows that the client's own value is passed on.
    ost::Result<std::uint16_t> send_command(std::int32_t number, std::span<std::uint8_t> data) override {
        s_->kind_commands.emplace_back(number, std::vector<std::uint8_t>(data.begin(), data.end()));
        if (number == 999) return ost::fail(143, "unknown");
        return std::uint16_t{7};
    }
    void pass_all() override { ++s_->pass_all; }
    void discard_all() override { ++s_->discard_all; }
    void set_receive_enabled(bool enabled) override { s_->receive_enabled = enabled; }
    ost::Result<std::uint64_t> firmware_version() override { return s_->firmware; }
    ost::Result<std::uint32_t> bus_type() override { return s_->bus_type; }
    // Byte i holds i + 1, so a test can tell from the values that the copy starts at the first
    // byte and keeps the order.
    void status_bytes(std::span<std::uint8_t, 64> area) override {
        for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The probe captures the script and not the client, so it can still run once the client has
    // been destroyed.
    ost::Result<ChannelProbe> reset_probe() override {
        if (!s_->has_device) return ost::fail(142, "no device");
        auto script = s_;
        return ChannelProbe([script] {
            ++script->probes;
            return script->probe_result;
        });
    }
    void disconnect() override { ++s_->disconnects; }

private:
    std::shared_ptr<Script> s_;
};

// Ids 100 and up are used for scripted clients; ids 90 to 99 are never handed out.
constexpr std::int16_t unknown_id = 90;

// Fixture for the exports with scripted clients. It switches the process state to initialised
// around each test, and the tests pick ids of their own in the shared client table so that they do
// not meet each other's slots.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override { test_hooks::set_initialized(true); }
    void TearDown() override { test_hooks::set_initialized(false); }

    // Puts the client straight into the table instead of going through RP1210_ClientConnect, so
    // the test chooses the id and keeps the script. An id whose client was taken out can be filled
    // again this way.
    std::shared_ptr<Script> connect(std::int16_t id, ClientKind kind = ClientKind::Can) {
        auto script = std::make_shared<Script>();
        script->kind = kind;
        client_table().insert_client(id, Client{{}, std::make_unique<ScriptedClient>(script)});
        return script;
    }
    // An id whose slot exists but holds no client.
    void disconnected(std::int16_t id) {
        // The slot comes into being with the insert, and the disconnect then empties it. That
        // history is what separates code 148 from the 129 of an id never used.
        connect(id);
        ASSERT_EQ(RP1210_ClientDisconnect(id), 0);
    }
    // Taking the lines also removes them, so tests call this once to drop what the setup logged
    // and again to get the lines of the calls under test.
    std::vector<ost_test::LogLine> records() { return log_.take(); }

    ost_test::CaptureLog log_;
};

// Takes ints so that values above 127, such as 0xAB, can be written without a cast; each is
// narrowed to one byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// ---- client lookup -------------------------------------------------------------------------

TEST_F(ExportsTest, UnknownAndDisconnectedClientsGetTheirCodes) {
    disconnected(101);
    char buffer[80] = {};
    std::int32_t sub = 0;
    struct Case {
        const char* what;
        std::function<std::int16_t(std::int16_t)> call;
        std::int16_t unknown, gone;
    };
    // The first four calls tell an unknown id (129) from an emptied slot (148); the last four
    // answer 129 for both. Reading negates its codes because a positive result is the number of
    // bytes read.
    const Case cases[] = {
        {"disconnect", [](std::int16_t id) { return RP1210_ClientDisconnect(id); }, 129, 148},
        {"send", [&](std::int16_t id) { return RP1210_SendMessage(id, buffer, 5, 0, 0); }, 129, 148},
        {"read", [&](std::int16_t id) { return RP1210_ReadMessage(id, buffer, 80, 0); }, -129, -148},
        {"command", [&](std::int16_t id) { return RP1210_SendCommand(3, id, nullptr, 0); }, 129, 148},
        {"status", [&](std::int16_t id) { return RP1210_GetHardwareStatus(id, buffer, 64, 0); }, 129, 129},
        {"last error", [&](std::int16_t id) { return RP1210_GetLastErrorMsg(154, &sub, buffer, id); }, 129, 129},
        {"ioctl", [](std::int16_t id) { return RP1210_Ioctl(id, 1, nullptr, nullptr); }, 129, 129},
        {"detailed version",
         [&](std::int16_t id) { return RP1210_ReadDetailedVersion(id, buffer, nullptr, nullptr); }, 129, 129},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(unknown_id), c.unknown) << c.what;
        EXPECT_EQ(c.call(-1), c.unknown) << c.what << " (negative id)";
        EXPECT_EQ(c.call(101), c.gone) << c.what;
    }
    EXPECT_EQ(sub, 0);  // never written for a client that is not connected
}

TEST_F(ExportsTest, DisconnectRunsOnceAndLogsAtLevelOne) {
    auto script = connect(102);
    records();
    EXPECT_EQ(RP1210_ClientDisconnect(102), 0);
    EXPECT_EQ(script->disconnects, 1);
    EXPECT_TRUE(script->destroyed);
    // The first call emptied the slot, so the second finds no client to disconnect.
    EXPECT_EQ(RP1210_ClientDisconnect(102), 148);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "RP1210_ClientDisconnect: Disconnecting client 102");
    EXPECT_EQ(seen[0].level, logging::Level::Info);
    // The RP1210 level is separate from the severity: the Info line here and the Error line below
    // both carry 1.
    EXPECT_EQ(seen[0].rp1210, 1u);
    EXPECT_EQ(seen[0].target, "ostrel32");
    EXPECT_EQ(seen[1].message, "RP1210_ClientDisconnect: Client 102 is already disconnected");
    EXPECT_EQ(seen[1].level, logging::Level::Error);
    EXPECT_EQ(seen[1].rp1210, 1u);
}

// ---- sending ----------------------------------------------------------------------------

TEST_F(ExportsTest, SendMessageChecksPointerThenSizeForEachKind) {
    auto can = connect(103, ClientKind::Can);
    auto j1939 = connect(104, ClientKind::J1939);
    // Larger than the largest size below, 1792, so the positive sizes stay within the buffer even
    // if a check let one through.
    std::vector<char> message(2000, 0x11);
    struct Case {
        std::int16_t id;
        std::int16_t size;
        std::int16_t expected;
    };
    // Tries each limit from both sides: CAN takes 3 to 13 bytes and J1939 takes 6 to 1791.
    // Negative sizes must be refused before they turn into a huge unsigned length.
    const Case cases[] = {
        {103, 2, 141}, {103, 3, 0}, {103, 13, 0}, {103, 14, 141}, {103, -1, 141}, {103, -32768, 141},
        {104, 5, 141}, {104, 6, 0}, {104, 1791, 0}, {104, 1792, 141}, {104, -2, 141},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RP1210_SendMessage(c.id, message.data(), c.size, 0, 0), c.expected) << c.id << "/" << c.size;
    // Of the six CAN sizes only 3 and 13 pass, so a count of two shows that refused messages never
    // reach the client.
    EXPECT_EQ(can->sent.size(), 2u);
    EXPECT_EQ(j1939->sent.size(), 2u);
    EXPECT_EQ(j1939->sent[1].size(), 1791u);

    EXPECT_EQ(RP1210_SendMessage(103, nullptr, 5, 0, 0), 159);
    EXPECT_EQ(RP1210_SendMessage(unknown_id, nullptr, 5, 0, 0), 129);  // the client is checked first
    EXPECT_EQ(can->sent.size(), 2u);
}

TEST_F(ExportsTest, SendMessageReportsTheClientsCodeAndLogsThePayload) {
    auto script = connect(105);
    char record[] = {0, 0x12, 0x34, 0x0A};
    records();
    EXPECT_EQ(RP1210_SendMessage(105, record, 4, 0, 0), 0);
    // The client reads its script on each send, so this takes effect from the next call.
    script->send_result = ost::fail(137, "full");
    EXPECT_EQ(RP1210_SendMessage(105, record, 4, 0, 0), 137);
    // The array has only 4 bytes, so this call depends on the size being refused before the
    // payload is read or logged.
    EXPECT_EQ(RP1210_SendMessage(105, record, 14, 0, 0), 141);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, "RP1210_SendMessage: Client 105, [00 12 34 0A]");
    // A sent payload is logged at level 3, a failed send at level 1.
    EXPECT_EQ(seen[0].rp1210, 3u);
    EXPECT_EQ(seen[1].message, "RP1210_SendMessage: Client 105 failed to send message: 137");
    EXPECT_EQ(seen[1].rp1210, 1u);
    EXPECT_EQ(seen[2].message, "RP1210_SendMessage: Client 105: Invalid message buffer size: 14");
}

// ---- reading ------------------------------------------------------------------------------

TEST_F(ExportsTest, ReadMessageChecksBufferBeforeClient) {
    disconnected(106);
    records();
    char buffer[8];
    // Id 90 alone would give -129, so the -141 in the next three calls shows that the buffer is
    // judged before the client.
    EXPECT_EQ(RP1210_ReadMessage(unknown_id, nullptr, 8, 0), -141);
    EXPECT_EQ(RP1210_ReadMessage(unknown_id, buffer, 0, 0), -141);
    EXPECT_EQ(RP1210_ReadMessage(unknown_id, buffer, -3, 0), -141);
    EXPECT_EQ(RP1210_ReadMessage(unknown_id, buffer, 8, 0), -129);
    EXPECT_EQ(RP1210_ReadMessage(106, buffer, 8, 0), -148);
    const auto seen = records();
    // Guards the two indexes below; further lines are allowed and not compared.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, "RP1210_ReadMessage: Client 90: Buffer is a null pointer");
    EXPECT_EQ(seen[1].message, "RP1210_ReadMessage: Client 90: Invalid message buffer size: 0");
}

TEST_F(ExportsTest, ReadMessageCopiesRecordsAndNegatesFailures) {
    auto script = connect(107);
    script->records.push_back(bytes({0, 0, 0, 1, 0, 0x12, 0x34, 0xAB}));
    script->records.push_back(ost::fail(140, "Message buffer corrupted"));
    script->records.push_back(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::array<char, 16> buffer{};
    records();
    EXPECT_EQ(RP1210_ReadMessage(107, buffer.data(), 16, 0), 8);
    // Compared with an explicit length, because the record contains zero bytes that would end a
    // string comparison early.
    EXPECT_EQ(std::memcmp(buffer.data(), "\0\0\0\1\0\x12\x34\xAB", 8), 0);
    EXPECT_EQ(RP1210_ReadMessage(107, buffer.data(), 16, 0), -140);
    EXPECT_EQ(RP1210_ReadMessage(107, buffer.data(), 8, 0), -141);  // 9 bytes do not fit in 8
    EXPECT_EQ(RP1210_ReadMessage(107, buffer.data(), 16, 0), 0);    // nothing queued
    // This failure comes from the check ahead of the pop, whereas the -140 above came out of the
    // queue.
    script->read_check_failure = ost::Error{151, "bus off"};
    EXPECT_EQ(RP1210_ReadMessage(107, buffer.data(), 16, 0), -151);
    const auto seen = records();
    // Five reads leave four lines: the read that found nothing queued is not logged.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message, "RP1210_ReadMessage: Client 107, [00 00 00 01 00 12 34 AB]");
    EXPECT_EQ(seen[0].rp1210, 4u);
    // The log shows the code as a positive number although the call returned -140.
    EXPECT_EQ(seen[1].message, "RP1210_ReadMessage: Client 107 failed to read message: 140");
    EXPECT_EQ(seen[3].message, "RP1210_ReadMessage: Client 107 failed to read message: 151");
}

// A receive queue whose pop blocks until the client is disconnected.
class BlockingQueue : public ReceiveQueue {
public:
    // Ignores the requested wait and announces the reader before sleeping. If no disconnect
    // arrives, the 20-second limit ends the pop with 0 bytes, so the test fails on its result
    // instead of hanging.
    ost::Result<std::size_t> pop(std::span<std::uint8_t>, nanoseconds) override {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return disconnected_; });
        if (disconnected_) return ost::fail(148, "Client disconnected");
        return std::size_t{0};
    }
    // Returns false if no reader has arrived after 20 seconds. Both directions share one condition
    // variable, so each waiter tests its own flag and the notifications go to all.
    bool wait_until_reader_waits() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_; });
    }
    void mark_disconnected() {
        // Setting the flag under the mutex keeps the reader from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool disconnected_ = false;
};

// Replaces the reading side and the disconnect of the scripted client; sending and status still go
// through the base class, so sent messages land in the script.
class BlockingClient : public ScriptedClient {
public:
    BlockingClient(std::shared_ptr<Script> script, std::shared_ptr<BlockingQueue> queue)
        : ScriptedClient(std::move(script)), queue_(std::move(queue)) {}
    // Hands out shared ownership, so the queue can outlive the client that a disconnect releases
    // while a read is still inside pop.
    ost::Result<std::shared_ptr<ReceiveQueue>> check_read() override { return std::shared_ptr<ReceiveQueue>(queue_); }
    void disconnect() override { queue_->mark_disconnected(); }

private:
    std::shared_ptr<BlockingQueue> queue_;
};

TEST_F(ExportsTest, BlockedReadHoldsNoLockAndEndsWithDisconnect) {
    auto script = std::make_shared<Script>();
    auto queue = std::make_shared<BlockingQueue>();
    // Inserted by hand because the fixture's connect() builds a plain ScriptedClient.
    client_table().insert_client(118, Client{{}, std::make_unique<BlockingClient>(script, queue)});
    // Written by the reader thread and looked at only after join(), which orders the two accesses
    // without an atomic.
    std::int16_t read_result = 0;
    std::thread reader([&] {
        char buffer[16];
        read_result = RP1210_ReadMessage(118, buffer, 16, 1);
    });
    // Without this the disconnect could overtake the reader, and -148 would then come from the
    // empty slot and not from the interrupted wait.
    ASSERT_TRUE(queue->wait_until_reader_waits());
    // The other exports go on while the read waits.
    char record[] = {0, 1, 2};
    // If the waiting read held the client's lock, this call would stall until the pop gave up.
    EXPECT_EQ(RP1210_SendMessage(118, record, 3, 0, 0), 0);
    char status[8];
    EXPECT_EQ(RP1210_GetHardwareStatus(118, status, 8, 0), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(118), 0);
    reader.join();
    EXPECT_EQ(read_result, -148);
    EXPECT_EQ(script->sent.size(), 1u);
}

// ---- commands -----------------------------------------------------------------------------

TEST_F(ExportsTest, BlockingTimeOutOfCommand215ReachesTheRead) {
    auto script = connect(108);
    char buffer[16];
    // Does one read and returns the wait it handed to the queue. The script has no records, so
    // each read answers 0; at(0) throws if the read never got as far as a pop.
    const auto read_wait = [&](std::int16_t block) {
        script->pop_waits.clear();
        EXPECT_EQ(RP1210_ReadMessage(108, buffer, 16, block), 0);
        return script->pop_waits.at(0);
    };
    EXPECT_EQ(read_wait(1), nanoseconds::max());  // unlimited at connect
    EXPECT_EQ(read_wait(0), nanoseconds(0));
    // The time-out is the product of the two bytes in milliseconds: 10 * 100 = 1000.
    char one_second[] = {10, 100};
    EXPECT_EQ(RP1210_SendCommand(215, 108, one_second, 2), 0);
    EXPECT_EQ(read_wait(1), std::chrono::seconds(1));
    EXPECT_EQ(read_wait(0), nanoseconds(0));
    // Both bytes must be taken as unsigned: 255 * 255 = 65025, while a signed char would make them
    // -1 * -1 = 1.
    char largest[] = {'\xFF', '\xFF'};
    EXPECT_EQ(RP1210_SendCommand(215, 108, largest, 2), 0);
    EXPECT_EQ(read_wait(1), std::chrono::milliseconds(65025));
    // A zero factor makes the product 0, which brings back the unlimited wait and does not mean
    // "do not wait".
    char zero[] = {0, 5};
    EXPECT_EQ(RP1210_SendCommand(215, 108, zero, 2), 0);
    EXPECT_EQ(read_wait(1), nanoseconds::max());
    char three[] = {1, 2, 3};
    // The command takes exactly two bytes, so one byte, three bytes and a null pointer are each
    // refused with 144.
    EXPECT_EQ(RP1210_SendCommand(215, 108, three, 1), 144);
    EXPECT_EQ(RP1210_SendCommand(215, 108, three, 3), 144);
    EXPECT_EQ(RP1210_SendCommand(215, 108, nullptr, 2), 144);
}

TEST_F(ExportsTest, CommonCommandsReachTheClient) {
    auto script = connect(109);
    char on[] = {1}, off[] = {0}, two[] = {2};
    EXPECT_EQ(RP1210_SendCommand(3, 109, nullptr, 0), 0);
    EXPECT_EQ(RP1210_SendCommand(17, 109, nullptr, 0), 0);
    EXPECT_EQ(script->pass_all, 1);
    EXPECT_EQ(script->discard_all, 1);
    EXPECT_EQ(RP1210_SendCommand(18, 109, off, 1), 0);
    EXPECT_EQ(script->receive_enabled, false);
    EXPECT_EQ(RP1210_SendCommand(18, 109, on, 1), 0);
    EXPECT_EQ(script->receive_enabled, true);
    // The switch accepts 0 and 1; other values are refused, not treated as "on".
    EXPECT_EQ(RP1210_SendCommand(18, 109, two, 1), 144);
    EXPECT_EQ(RP1210_SendCommand(18, 109, nullptr, 1), 144);
    // The script's bus type still holds its default failure, and its code 142 becomes the answer.
    EXPECT_EQ(RP1210_SendCommand(48, 109, nullptr, 0), 142);
    // The answer is a yes or no and not the bus type itself: type 3 gives 1, type 2 gives 0.
    script->bus_type = 3u;
    EXPECT_EQ(RP1210_SendCommand(48, 109, nullptr, 0), 1);
    script->bus_type = 2u;
    EXPECT_EQ(RP1210_SendCommand(48, 109, nullptr, 0), 0);
    // Every other number belongs to the client kind.
    char data[] = {5, 6};
    EXPECT_EQ(RP1210_SendCommand(4, 109, data, 2), 7);
    EXPECT_EQ(RP1210_SendCommand(999, 109, nullptr, 0), 143);
    // Only 4 and 999 got here, so 3, 17, 18 and 48 were dealt with before the client's own command
    // handler.
    ASSERT_EQ(script->kind_commands.size(), 2u);
    EXPECT_EQ(script->kind_commands[0].first, 4);
    EXPECT_EQ(script->kind_commands[0].second, bytes({5, 6}));
    EXPECT_EQ(script->receive_enabled, true);
}

TEST_F(ExportsTest, CommandRecordsCarryNumberDataAndCode) {
    connect(110);
    char data[] = {'\x0A', '\xFF'};
    records();
    // Bytes 0x0A and 0xFF are a valid time-out of 10 * 255 = 2550 ms.
    EXPECT_EQ(RP1210_SendCommand(215, 110, data, 2), 0);
    EXPECT_EQ(RP1210_SendCommand(215, 110, data, 1), 144);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "RP1210_SendCommand: Client 110, 215, [0A FF]");
    EXPECT_EQ(seen[0].level, logging::Level::Info);
    EXPECT_EQ(seen[0].rp1210, 2u);
    // Lists only the bytes covered by the size passed in, here one of the two in the array.
    EXPECT_EQ(seen[1].message, "RP1210_SendCommand: Client 110: Failed to send command 215 [0A]: error code 144");
    EXPECT_EQ(seen[1].rp1210, 1u);
}

TEST_F(ExportsTest, NegativeCommandSizeIsRefusedWithoutReadingData) {
    auto script = connect(111);
    char data[] = {1};
    EXPECT_EQ(RP1210_SendCommand(4, 111, data, -1), 144);
    // Command 0 resets the device, so a refusal that came too late would already have removed the
    // client. The last call of this test shows that it is still in its slot.
    EXPECT_EQ(RP1210_SendCommand(0, 111, data, -1), 144);
    EXPECT_TRUE(script->kind_commands.empty());
    EXPECT_EQ(script->disconnects, 0);
    EXPECT_EQ(RP1210_SendCommand(3, 111, nullptr, -1), 0);  // no pointer: no data
}

TEST_F(ExportsTest, ResetDeviceDisconnectsWhateverTheOutcome) {
    struct Case {
        bool has_device;
        ost::Status probe;
        std::int16_t expected;
        int probes;
    };
    // The probe's code is returned unchanged. Without a device there is nothing to probe, hence
    // the count of 0 in the last row.
    const Case cases[] = {
        {true, {}, 0, 1},
        {true, ost::fail(156, "in use"), 156, 1},
        {true, ost::fail(142, "gone"), 142, 1},
        {false, {}, 142, 0},
    };
    for (const auto& c : cases) {
        // The same id serves every round, because the reset of the round before has emptied its
        // slot.
        auto script = connect(112);
        script->has_device = c.has_device;
        script->probe_result = c.probe;
        EXPECT_EQ(RP1210_SendCommand(0, 112, nullptr, 0), c.expected);
        EXPECT_EQ(script->probes, c.probes);
        EXPECT_TRUE(script->destroyed);  // taken out of its slot and released
        char record[] = {0, 1, 2};
        // 148 and not 129: the slot remains after the reset, only its client is gone.
        EXPECT_EQ(RP1210_SendMessage(112, record, 3, 0, 0), 148);
        EXPECT_EQ(RP1210_ClientDisconnect(112), 148);
    }
}

// ---- versions, status, texts, I/O control --------------------------------------------------

TEST_F(ExportsTest, ReadVersionWritesFourCharactersWithoutTerminators) {
    // The second byte of each pair is a guard; a terminator or a longer text would overwrite a
    // 'y'.
    char out[4][2] = {{'x', 'y'}, {'x', 'y'}, {'x', 'y'}, {'x', 'y'}};
    RP1210_ReadVersion(out[0], out[1], out[2], out[3]);
    // The four pairs lie next to each other, so eight characters from the first one show the
    // digits and guards alternating.
    EXPECT_EQ(std::string(&out[0][0], 8), "6y1y4y0y");
    RP1210_ReadVersion(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(ExportsTest, DetailedVersionTextsFitSeventeenBytes) {
    auto script = connect(113);
    // Packs four 16-bit parts, highest first: 5, 12, 0xFFFF and 345. The expected text "5.12.345"
    // shows that the third part is left out.
    script->firmware = (std::uint64_t{5} << 48) | (std::uint64_t{12} << 32) | (std::uint64_t{0xFFFF} << 16) | 345;
    // Wider than the 17 bytes a text may take, so the '#' fill behind them reveals an overrun.
    std::array<char, 24> api, dll, fw;
    const auto reset = [&] { for (auto* b : {&api, &dll, &fw}) b->fill('#'); };
    reset();
    EXPECT_EQ(RP1210_ReadDetailedVersion(113, api.data(), dll.data(), fw.data()), 0);
    EXPECT_STREQ(api.data(), "4.0");
    EXPECT_STREQ(dll.data(), "6.1.0.18");
    EXPECT_STREQ(fw.data(), "5.12.345");
    // A firmware text longer than 16 bytes is cut.
    script->firmware = 0xFFFFFFFFFFFFFFFFull;
    reset();
    EXPECT_EQ(RP1210_ReadDetailedVersion(113, nullptr, nullptr, fw.data()), 0);
    // The full text "65535.65535.65535" has 17 characters; 16 are kept, the terminator goes to
    // index 16 and index 17 must still be '#'.
    EXPECT_EQ(std::string(fw.data(), 18), std::string("65535.65535.6553") + '\0' + '#');
    // Failing firmware query: empty text; unknown client: texts written, 129.
    script->firmware = ost::fail(142, "closed");
    reset();
    EXPECT_EQ(RP1210_ReadDetailedVersion(113, api.data(), dll.data(), fw.data()), 0);
    EXPECT_STREQ(fw.data(), "");
    reset();
    records();
    EXPECT_EQ(RP1210_ReadDetailedVersion(0, api.data(), dll.data(), fw.data()), 129);
    EXPECT_STREQ(api.data(), "4.0");
    EXPECT_STREQ(dll.data(), "6.1.0.18");
    EXPECT_STREQ(fw.data(), "");
    const auto seen = records();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, logging::Level::Debug);
    EXPECT_FALSE(seen[0].rp1210.has_value());
    // Only the start is compared, since the pointer values that follow differ from run to run.
    EXPECT_EQ(seen[0].message.rfind("RP1210_ReadDetailedVersion(client_id=0, api_version_info=0x", 0), 0u);
    EXPECT_EQ(seen[1].message, "RP1210_ReadDetailedVersion: Invalid client ID: 0");
    // Ends after the comma and space because the firmware text is empty for an unknown client.
    EXPECT_EQ(seen[2].message, "RP1210_ReadDetailedVersion: Client 0, 4.0, 6.1.0.18, ");
    EXPECT_EQ(seen[2].rp1210, 2u);

    // Unlike an unknown client, an uninitialised library leaves the buffers untouched, so the '#'
    // fill survives.
    test_hooks::set_initialized(false);
    reset();
    EXPECT_EQ(RP1210_ReadDetailedVersion(113, api.data(), dll.data(), fw.data()), 128);
    EXPECT_EQ(api[0], '#');
    EXPECT_EQ(fw[0], '#');
}

TEST_F(ExportsTest, HardwareStatusWritesAtMostSixtyFourBytes) {
    connect(114);
    std::array<char, 128> info;
    struct Case {
        std::int16_t size;
        std::size_t written;
    };
    // The smaller of the size and 64 decides: 10 copies 10 bytes and 100 copies 64. Zero and
    // negative sizes copy nothing and still answer 0.
    for (const Case c : {Case{0, 0}, Case{-4, 0}, Case{10, 10}, Case{64, 64}, Case{100, 64}}) {
        info.fill('#');
        EXPECT_EQ(RP1210_GetHardwareStatus(114, info.data(), c.size, 0), 0);
        for (std::size_t i = 0; i < info.size(); ++i) {
            if (i < c.written)
                EXPECT_EQ(info[i], static_cast<char>(i + 1)) << c.size << "@" << i;
            else
                EXPECT_EQ(info[i], '#') << c.size << "@" << i;
        }
    }
    EXPECT_EQ(RP1210_GetHardwareStatus(114, nullptr, 64, 0), 0);
    records();
    // The log shows just the bytes copied, so size 2 gives two values and size 0 an empty list.
    EXPECT_EQ(RP1210_GetHardwareStatus(114, info.data(), 2, 0), 0);
    EXPECT_EQ(RP1210_GetHardwareStatus(114, info.data(), 0, 0), 0);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "RP1210_GetHardwareStatus: Client 114, [01 02])");
    EXPECT_EQ(seen[1].message, "RP1210_GetHardwareStatus: Client 114, [])");
    EXPECT_EQ(seen[1].rp1210, 2u);
}

TEST_F(ExportsTest, ErrorTextsAreCopiedWithTheirTerminator) {
    std::array<char, 100> text;
    text.fill('#');
    // 154 plays two parts: it is a code with a text of its own, and it is the answer for codes
    // that have none.
    EXPECT_EQ(RP1210_GetErrorMsg(154, text.data()), 0);
    EXPECT_STREQ(text.data(), "No description found for specified error code.");
    // The text has 46 characters, so its terminator is at index 46 and index 48 lies beyond what
    // may be written.
    EXPECT_EQ(text[48], '#');
    for (std::int16_t code : {0, 999, -154, 163, 603}) {
        text.fill('#');
        EXPECT_EQ(RP1210_GetErrorMsg(code, text.data()), 154) << code;
        EXPECT_EQ(text[0], '#');
    }
    // A null buffer gets the same answer as a code without a text.
    EXPECT_EQ(RP1210_GetErrorMsg(128, nullptr), 154);

    connect(115);
    std::int32_t sub = 0;
    text.fill('#');
    EXPECT_EQ(RP1210_GetLastErrorMsg(600, &sub, text.data(), 115), 0);
    // The sub-code is always written as -1 on this successful path.
    EXPECT_EQ(sub, -1);
    EXPECT_STREQ(text.data(), "The Ioctl ID is invalid.");
    EXPECT_EQ(RP1210_GetLastErrorMsg(600, nullptr, nullptr, 115), 154);
    EXPECT_EQ(RP1210_GetLastErrorMsg(1, nullptr, text.data(), 115), 154);
    // The error-text calls log their arguments only, never a failure.
    for (const auto& record : records()) EXPECT_EQ(record.level, logging::Level::Debug) << record.message;
}

TEST_F(ExportsTest, IoctlAnswersNotSupportedOrInvalid) {
    connect(116);
    // These ids are recognised but not supported (602); the next loop covers ids outside the set,
    // including the gap at 3 (600).
    for (std::int32_t id : {1, 2, 4, 5, 6}) EXPECT_EQ(RP1210_Ioctl(116, id, nullptr, nullptr), 602) << id;
    for (std::int32_t id : {0, 3, 7, -1, 0x7FFFFFFF}) EXPECT_EQ(RP1210_Ioctl(116, id, nullptr, nullptr), 600) << id;
    records();
    EXPECT_EQ(RP1210_Ioctl(116, 2, nullptr, nullptr), 602);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "RP1210_Ioctl: Ioctl ID 2 is not supported by this hardware.");
    EXPECT_EQ(seen[0].level, logging::Level::Info);
    test_hooks::set_initialized(false);
    // Client 116 is still connected, so 128 can only come from the process state.
    EXPECT_EQ(RP1210_Ioctl(116, 1, nullptr, nullptr), 128);
}

TEST_F(ExportsTest, AllocationFailureAnswers133) {
    auto script = connect(117);
    // The exception starts inside the client, and the export has to turn it into a code before it
    // reaches the C caller.
    script->throw_on_send = true;
    char record[] = {0, 1, 2};
    EXPECT_EQ(RP1210_SendMessage(117, record, 3, 0, 0), 133);
    EXPECT_EQ(RP1210_SendMessage(117, record, 3, 0, 0), 133);  // the client's lock was released
}

// ---- connect --------------------------------------------------------------------------------

struct ConnectLog {
    // Holds each protocol string as prepare() received it, accepted or not, while `params` grows
    // only for accepted ones.
    std::vector<std::string> protocols;
    std::vector<ConnectParams> params;
    // Looked at after the parameters are stored, so a failed connect still adds an entry to
    // `params`.
    std::optional<ost::Error> connect_failure;
};

// Stands in for the two-step connect: prepare() judges the protocol, and the object it returns
// makes the client once the parameters are known. Both steps write to the shared log.
class ScriptedConnector : public Connector {
public:
    explicit ScriptedConnector(std::shared_ptr<ConnectLog> log) : log_(std::move(log)) {}
    bool has_device(std::int16_t device_id) const override { return device_id == 1; }
    ost::Result<std::unique_ptr<PendingConnect>> prepare(std::int16_t, std::string_view protocol) override {
        log_->protocols.emplace_back(protocol);
        // A prefix test, so "CAN" followed by other bytes is accepted as well.
        if (protocol.rfind("CAN", 0) != 0) return ost::fail(136, "Unknown protocol");
        struct Pending : PendingConnect {
            std::shared_ptr<ConnectLog> log;
            ost::Result<std::unique_ptr<ProtocolClient>> connect(const ConnectParams& params) override {
                log->params.push_back(params);
                if (log->connect_failure) return ost::fail(*log->connect_failure);
                // Nobody keeps this script, since the test looks at the ids and parameters and not
                // at the clients.
                return std::unique_ptr<ProtocolClient>(std::make_unique<ScriptedClient>(std::make_shared<Script>()));
            }
        };
        auto pending = std::make_unique<Pending>();
        pending->log = log_;
        return std::unique_ptr<PendingConnect>(std::move(pending));
    }

private:
    std::shared_ptr<ConnectLog> log_;
};

TEST_F(ExportsTest, ConnectFrameChecksInOrderAndHandsOutIdsInTurn) {
    auto log = std::make_shared<ConnectLog>();
    test_hooks::install_connector(std::make_unique<ScriptedConnector>(log));
    char can[] = "CAN";
    char j1708[] = "J1708";
    char broken[] = "CAN\xFF";
    records();
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 2, can, 0, 0, 0), 134);
    // The unknown device was refused before the protocol was passed on.
    EXPECT_TRUE(log->protocols.empty());
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, j1708, 0, 0, 0), 136);
    // A null protocol is handed on as the word "null", which the connector then refuses like any
    // other unknown name.
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, nullptr, 0, 0, 0), 136);
    // Sizes of 0 and -5 both select the default of 8192, and the final 1 sets `app_packetizes`.
    const std::int16_t first = RP1210_ClientConnect(nullptr, 1, can, 0, -5, 1);
    ASSERT_GE(first, 1);
    ASSERT_LE(first, 127);
    // Ids follow each other within 1 to 127 and wrap around: after 5 comes 6, and after 127 comes
    // 127 % 127 + 1 = 1.
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, broken, 100, 200, 0), first % 127 + 1);
    log->connect_failure = ost::Error{454, "Failed to create CAN device"};
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, can, 0, 0, 0), 454);

    // Six calls were made, but the one for device 2 never reached prepare().
    ASSERT_EQ(log->protocols.size(), 5u);
    EXPECT_EQ(log->protocols[1], "null");
    // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(log->protocols[3], "CAN\xEF\xBF\xBD");
    ASSERT_EQ(log->params.size(), 3u);
    EXPECT_EQ(log->params[0].tx_buffer_size, 8192);
    EXPECT_EQ(log->params[0].rx_buffer_size, 8192);
    EXPECT_TRUE(log->params[0].app_packetizes);
    EXPECT_EQ(log->params[1].tx_buffer_size, 100);
    EXPECT_EQ(log->params[1].rx_buffer_size, 200);
    EXPECT_FALSE(log->params[1].app_packetizes);

    const auto seen = records();
    // One line per call, whether it succeeded or failed.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].message, "RP1210_ClientConnect: Invalid device ID: 2");
    EXPECT_EQ(seen[1].message, "RP1210_ClientConnect: Invalid protocol string: Unknown protocol");
    EXPECT_EQ(seen[3].message, fmt::format("RP1210_ClientConnect: Client {}, 1, CAN", first));
    EXPECT_EQ(seen[3].rp1210, 1u);
    EXPECT_EQ(seen[5].message, "RP1210_ClientConnect: Failed to create CAN device");

    // The ids and the connector are process-wide, so both clients and the connector are removed
    // before the next test.
    EXPECT_EQ(RP1210_ClientDisconnect(first), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(static_cast<std::int16_t>(first % 127 + 1)), 0);
    test_hooks::install_connector(nullptr);
}

TEST_F(ExportsTest, ConnectAnswers128WhileNotInitialised) {
    // SetUp has just switched the state on, so it has to be switched off again here.
    test_hooks::set_initialized(false);
    char can[] = "CAN";
    records();
    EXPECT_EQ(RP1210_ClientConnect(nullptr, 1, can, 0, 0, 0), 128);
    const auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "RP1210_ClientConnect: RP1210 DLL not initialized.");
}

}  // namespace
