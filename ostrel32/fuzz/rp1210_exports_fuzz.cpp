// The RP1210 exports called with any arguments, on a CAN and a J1939 client connected to
// the simulated driver's virtual bus: nothing may crash or write beyond what the caller
// passed, reads never return more than the buffer holds.
//
// The input is a list of calls; the first byte of each picks the export, the bytes after
// it are its arguments (missing bytes read as 0). The two clients stay connected from one
// input to the next and are brought back to the state of a fresh connection after each
// input (filters, echo, broadcast list, time-outs, address claims, buffers). Calls that
// take tens of milliseconds or wait up to seconds for the device (connecting and
// disconnecting a client, resetting the device, exclusive use, bit-rate changes, waiting
// for the outcome of an address claim) are made only by an input whose bytes add up to a
// multiple of slow_inputs (one input in so many, whatever its parent was), and at most
// slow_calls of them; any other input passes them over. A client of ours that one of
// them was made on connects anew (both after a bit-rate change), as does one that cannot
// be brought back; clients an input connects itself are disconnected when it ends.
// Buffers are allocated with exactly the size the call is told, so the address sanitizer
// sees every write beyond it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "ostrel32/rp1210_api.hpp"
#include "platform/system.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
    if (!condition) std::abort();
}

const char* const vendor_file =
    "[VendorInformation]\nRP1210=C\nVersion=6.1\nMessageString=M\nErrorString=E\nTimestampWeight=1000\n"
    "AutoDetectCapable=yes\nDebugLevel=0\nDebugFile=\nDebugFileSize=0\nDebugMode=0\n"
    "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4\nJ1939FormatsSupported=1\nJ1939Addresses=1\n"
    "CANAutoBaud=true\nDevices=1,2\nProtocols=1,2\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=D\nDeviceName=N\nDeviceParams=Serial=12345\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[DeviceInformation2]\nDeviceID=2\nDeviceDescription=V\nDeviceName=V\nDeviceParams=EAN=0\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=C\nProtocolSpeed=250\n"
    "ProtocolParams=\nDevices=1,2\n"
    "[ProtocolInformation2]\nProtocolString=J1939\nProtocolDescription=J\nProtocolSpeed=250\n"
    "ProtocolParams=\nDevices=1,2\n";

// The commands of both client kinds; an input may also name any other number.
const std::int16_t command_numbers[] = {0, 3, 4, 5, 16, 17, 18, 19, 21, 22, 25, 26, 27, 29, 31, 37, 39, 45, 47, 48, 215};

// Commands that wait for the device: reset, exclusive use, the two bit-rate changes; and
// protecting an address when the call waits for the outcome of the claim.
constexpr std::int16_t reset_command = 0, protect_address_command = 19, exclusive_command = 29,
                       release_address_command = 31, j1939_baud_command = 37, can_baud_command = 47;
constexpr std::size_t protect_size = 10;

bool waits_for_device(std::int16_t number, const char* data, std::int16_t size) {
    switch (number) {
        case reset_command: case exclusive_command: case j1939_baud_command: case can_baud_command: return true;
        case protect_address_command: return data != nullptr && size == protect_size && data[protect_size - 1] == 0;
        default: return false;
    }
}

// One input in this many (by the sum of its bytes) may make slow calls, at most this many.
constexpr unsigned slow_inputs = 64;
constexpr int slow_calls = 1;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    bool may_be_slow() const {
        unsigned sum = 0;
        for (std::size_t i = 0; i < size_; ++i) sum += data_[i];
        return sum % slow_inputs == 0;
    }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::int16_t i16() { return static_cast<std::int16_t>(u8() | (u8() << 8)); }
    std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(i16())) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(i16())) << 16)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A buffer of exactly `size` bytes (a buffer of none for a size below 1), or none when
// the input asks for a null pointer.
struct Buffer {
    std::unique_ptr<char[]> bytes;
    bool null = false;
    char* get() { return null ? nullptr : bytes.get(); }
};

// Data for the call comes from the input; a buffer only written by the call holds zeros.
Buffer buffer(Input& in, int size, bool data = false) {
    Buffer b;
    b.null = (in.u8() & 0x80) != 0;
    const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    b.bytes.reset(new char[n]);
    for (std::size_t i = 0; i < n; ++i) b.bytes[i] = data ? static_cast<char>(in.u8()) : '\0';
    return b;
}

class Harness {
public:
    Harness() {
        platform::set_environment(
            "OSTREL_OBJECT_PREFIX", "ost-fuzz-rp1210-" + std::to_string(platform::current_process_id()) + "-");
        dir_ = fs::temp_directory_path() / ("ost-fuzz-rp1210-" + std::to_string(platform::current_process_id()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "ostrel32.ini", std::ios::binary) << vendor_file;
        platform::set_environment("OSTREL_WINDOWS_DIR", dir_.string());
        check(obsim_reset(nullptr) == 0);
    }

    void start() {
        can_ = connect("CAN");
        j1939_ = connect("J1939");
    }

    ~Harness() {
        for (const std::int16_t id : {can_, j1939_}) RP1210_ClientDisconnect(id);
        obUnloadLibrary();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void run(Input& in) {
        slow_left_ = in.may_be_slow() ? slow_calls : 0;
        for (int calls = 0; !in.done() && calls < 64; ++calls) call(in);
        for (const std::int16_t id : extra_) RP1210_ClientDisconnect(id);
        extra_.clear();
        // A slow call may have dropped a client or left one with exclusive use of the
        // device: it starts again. A bit-rate change holds for the device: both do.
        if (rate_changed_) slow_on_.insert({can_, j1939_});
        if (slow_on_.count(can_) != 0 || !connected(can_) || !restore(can_)) can_ = connect_anew(can_, "CAN");
        if (slow_on_.count(j1939_) != 0 || !connected(j1939_) || !restore(j1939_))
            j1939_ = connect_anew(j1939_, "J1939");
        slow_on_.clear();
        rate_changed_ = false;
        claimed_.clear();
    }

private:
    static std::int16_t connect_anew(std::int16_t id, const char* protocol) {
        RP1210_ClientDisconnect(id);
        return connect(protocol);
    }

    // Brings a client back to what a fresh connection has: no filter passes, inclusive
    // filters, receiving on, echo off, no broadcasts, no read time-out, the default
    // inter-packet time, no address of ours claimed, empty buffers. False when it cannot.
    bool restore(std::int16_t id) {
        const auto command = [id](std::int16_t number, std::vector<char> data) {
            return RP1210_SendCommand(number, id, data.data(), static_cast<std::int16_t>(data.size())) == 0;
        };
        const bool can = id == can_;
        if (!can)
            for (const std::uint8_t address : claimed_) command(release_address_command, {static_cast<char>(address)});
        return command(17, {}) && command(can ? 26 : 25, {0}) && command(18, {1}) && command(16, {0}) &&
               command(can ? 21 : 22, {3, 0}) && command(215, {0, 0}) && (can || command(27, {50, 0, 0, 0})) &&
               command(39, {});
    }

    bool ours(std::int16_t id) const { return id > 0 && (id == can_ || id == j1939_); }
    bool is_extra(std::int16_t id) const { return id > 0 && std::find(extra_.begin(), extra_.end(), id) != extra_.end(); }

    // Whether a slow call on `id` may be made now; it counts against the input's allowance.
    bool may_wait(std::int16_t id) {
        if (!ours(id) && !is_extra(id)) return true;  // answered at once
        if (slow_left_ == 0) return false;
        --slow_left_;
        if (ours(id)) slow_on_.insert(id);
        return true;
    }

    static bool connected(std::int16_t id) { return id > 0 && RP1210_GetHardwareStatus(id, nullptr, 0, 0) == 0; }

    static std::int16_t connect(const char* protocol) {
        std::string text = protocol;
        const std::int16_t id = RP1210_ClientConnect(nullptr, 2, text.data(), 0, 0, 0);
        if (id < 1 || id > 127) {
            std::fprintf(stderr, "connect %s: %d\n", protocol, id);
            std::abort();
        }
        return id;
    }

    std::int16_t client(Input& in) {
        const std::uint8_t pick = in.u8();
        switch (pick % 4) {
            case 0: return can_;
            case 1: return j1939_;
            case 2: return extra_.empty() ? can_ : extra_[pick / 4 % extra_.size()];
            default: return static_cast<std::int16_t>(static_cast<std::int8_t>(pick));
        }
    }

    void call(Input& in) {
        switch (in.u8() % 11) {
            case 0: {
                const std::int16_t id = client(in);
                const std::int16_t size = in.i16();
                auto message = buffer(in, static_cast<std::uint16_t>(size) % 2048, true);
                RP1210_SendMessage(id, message.get(), size, in.i16(), in.i16());
                break;
            }
            case 1: {
                const std::int16_t id = client(in);
                const std::int16_t size = in.i16();
                auto out = buffer(in, size);
                const std::int16_t n = RP1210_ReadMessage(id, out.get(), size, 0);
                check(n <= 0 || n <= size);
                break;
            }
            case 2: {
                const std::uint8_t pick = in.u8();
                const std::int16_t number =
                    pick < std::size(command_numbers) * 8 ? command_numbers[pick % std::size(command_numbers)] : in.i16();
                const std::int16_t id = client(in);
                const std::int16_t size = static_cast<std::int16_t>(static_cast<std::int8_t>(in.u8()));
                auto data = buffer(in, size, true);
                if (waits_for_device(number, data.get(), size) && !may_wait(id)) break;
                if (ours(id) && (number == can_baud_command || number == j1939_baud_command)) rate_changed_ = true;
                if (number == protect_address_command && data.get() != nullptr && size > 0)
                    claimed_.insert(static_cast<std::uint8_t>(data.get()[0]));
                RP1210_SendCommand(number, id, data.get(), size);
                break;
            }
            case 3: {
                const std::int16_t id = client(in);
                const std::int16_t size = in.i16();
                auto out = buffer(in, size);
                RP1210_GetHardwareStatus(id, out.get(), size, in.i16());
                break;
            }
            case 4: {
                const std::int16_t id = client(in);
                auto api = buffer(in, 17);
                auto dll = buffer(in, 17);
                auto firmware = buffer(in, 17);
                RP1210_ReadDetailedVersion(id, api.get(), dll.get(), firmware.get());
                break;
            }
            case 5: {
                const std::int16_t code = in.i16();
                auto out = buffer(in, 80);
                RP1210_GetErrorMsg(code, out.get());
                break;
            }
            case 6: {
                const std::int16_t code = in.i16();
                const std::int16_t id = client(in);
                std::int32_t sub = 0;
                auto out = buffer(in, 80);
                RP1210_GetLastErrorMsg(code, (in.u8() & 1) ? &sub : nullptr, out.get(), id);
                break;
            }
            case 7: {
                const std::int16_t id = client(in);
                const std::int32_t ioctl = in.i32();
                auto input = buffer(in, 64, true);
                auto output = buffer(in, 64);
                RP1210_Ioctl(id, ioctl, input.get(), output.get());
                break;
            }
            case 8: {
                const std::int16_t device = static_cast<std::int16_t>(static_cast<std::int8_t>(in.u8()));
                std::string protocol(in.u8() % 48, '\0');
                for (char& c : protocol) c = static_cast<char>(in.u8());
                protocol.push_back('\0');
                const std::int32_t tx = in.i16();
                const std::int32_t rx = in.i16();
                const bool null = (in.u8() & 0x80) != 0;
                const std::int16_t packetizes = in.i16();
                // A connect to one of the devices is slow, and so is its client's disconnect.
                const bool to_device = !null && (device == 1 || device == 2);
                if (to_device && (extra_.size() >= 4 || slow_left_ == 0)) break;
                if (to_device) --slow_left_;
                const std::int16_t id =
                    RP1210_ClientConnect(nullptr, device, null ? nullptr : protocol.data(), tx, rx, packetizes);
                if (id >= 1 && id <= 127) extra_.push_back(id);
                break;
            }
            case 9: {
                const std::int16_t id = client(in);
                if (may_wait(id)) RP1210_ClientDisconnect(id);
                break;
            }
            default: {
                std::vector<char> v(4);
                RP1210_ReadVersion(&v[0], &v[1], &v[2], &v[3]);
                break;
            }
        }
    }

    fs::path dir_;
    std::int16_t can_ = 0;
    std::int16_t j1939_ = 0;
    std::vector<std::int16_t> extra_;
    int slow_left_ = 0;           // slow calls the input may still make
    std::unordered_set<std::int16_t> slow_on_;  // our clients that one was made on
    bool rate_changed_ = false;                 // one of them asked for a bit rate
    std::unordered_set<std::uint8_t> claimed_;  // addresses the input asked to protect
};

Harness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_harness = new Harness();
    g_harness->start();
    std::atexit([] {
        delete g_harness;
        g_harness = nullptr;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    g_harness->run(in);
    return 0;
}
