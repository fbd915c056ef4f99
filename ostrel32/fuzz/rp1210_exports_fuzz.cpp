// The RP1210 exports called with any arguments, on a CAN and a J1939 client connected to
// the simulated driver's virtual bus: nothing may crash or write beyond what the caller
// passed, reads never return more than the buffer holds.
//
// The input is a list of calls; the first byte of each picks the export, the bytes after
// it are its arguments (missing bytes read as 0). The two clients stay connected from one
// input to the next (when a call drops one, both connect anew); clients that an
// input connects itself are disconnected when it ends. Buffers are allocated with exactly
// the size the call is told, so the address sanitizer sees every write beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "platform/system.hpp"
#include "ostrel32/rp1210_api.hpp"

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

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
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

    ~Harness() {
        for (const std::int16_t id : {can_, j1939_}) RP1210_ClientDisconnect(id);
        obUnloadLibrary();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void run(Input& in) {
        // A call of the last input may have dropped a client, or left one with exclusive
        // use of the device that keeps the other out: both start again then.
        if (!connected(can_) || !connected(j1939_)) {
            for (const std::int16_t id : {can_, j1939_}) RP1210_ClientDisconnect(id);
            can_ = connect("CAN");
            j1939_ = connect("J1939");
        }
        for (int calls = 0; !in.done() && calls < 64; ++calls) call(in);
        for (const std::int16_t id : extra_) RP1210_ClientDisconnect(id);
        extra_.clear();
    }

private:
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
                if (extra_.size() >= 4) break;
                const std::int16_t device = static_cast<std::int16_t>(static_cast<std::int8_t>(in.u8()));
                std::string protocol(in.u8() % 48, '\0');
                for (char& c : protocol) c = static_cast<char>(in.u8());
                protocol.push_back('\0');
                const std::int32_t tx = in.i16();
                const std::int32_t rx = in.i16();
                const std::int16_t id = RP1210_ClientConnect(nullptr, device, (in.u8() & 0x80) ? nullptr : protocol.data(),
                                                             tx, rx, in.i16());
                if (id >= 1 && id <= 127) extra_.push_back(id);
                break;
            }
            case 9: RP1210_ClientDisconnect(client(in)); break;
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
};

Harness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_harness = new Harness();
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
