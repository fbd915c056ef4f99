#pragma once
// An application's view of the built library, for the tests that load it by name: the
// RP1210 functions an application calls, with small wrappers that keep the tests about
// behaviour rather than about buffers and casts. The library reads its vendor file from
// the current directory ("ostrel_ostrel32.ini") when there is one, on Windows too.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel32/rp1210_api.hpp"
#include "platform/result.hpp"
#include "platform/system.hpp"

namespace ost_test {

// A vendor file for the simulated interfaces: device 1 is the interface with serial number
// 12345 (two channels), device 2 the virtual one; both speak CAN and J1939. Errors,
// connects and disconnects go to "rp1210.log" in the current directory.
inline const std::string simulated_vendor_file =
    "[VendorInformation]\nName=Test\nRP1210=C\nVersion=6.1\nMessageString=M\nErrorString=E\n"
    "TimestampWeight=1000\nAutoDetectCapable=yes\nDebugLevel=1\nDebugFile=rp1210.log\nDebugFileSize=0\n"
    "DebugMode=0\nNumberOfRTSCTSSessions=1\nCANFormatsSupported=4\nJ1939FormatsSupported=1\n"
    "J1939Addresses=1\nCANAutoBaud=true\nDevices=1,2\nProtocols=1,2\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=D\nDeviceName=N\nDeviceParams=Serial=12345\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[DeviceInformation2]\nDeviceID=2\nDeviceDescription=V\nDeviceName=V\nDeviceParams=EAN=0\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=C\nProtocolSpeed=250,500,1000\n"
    "ProtocolParams=\nDevices=1,2\n"
    "[ProtocolInformation2]\nProtocolString=J1939\nProtocolDescription=J\nProtocolSpeed=250,500\n"
    "ProtocolParams=\nDevices=1,2\n";

// Whether an answer of RP1210_ClientConnect is a client id (1 to 127) rather than an error code.
inline bool is_client_id(std::int16_t answer) { return answer >= 1 && answer <= 127; }

// The library built beside the tests.
inline std::filesystem::path library_path() {
    return std::filesystem::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
}

// One visit of an application that loads the library, connects a client of `device` with
// `protocol`, disconnects it and unloads the library again (as an application does that
// switches between the libraries of several vendors); the error says which step failed.
inline ost::Status connect_once_and_unload(std::int16_t device, std::string protocol) {
    auto library = platform::SharedLibrary::load(library_path());
    if (!library) return ost::fail(-1, library.error().message);
    auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    auto disconnect = library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
    if (connect == nullptr || disconnect == nullptr) return ost::fail(-1, "an RP1210 function is missing");
    const std::int16_t client = connect(nullptr, device, protocol.data(), 0, 0, 0);
    if (!is_client_id(client)) return ost::fail(client, "connect answered " + std::to_string(client));
    if (const std::int16_t answer = disconnect(client); answer != 0) {
        return ost::fail(answer, "disconnect answered " + std::to_string(answer));
    }
    return {};
}

class Rp1210App {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Makes `dir` the current directory with `vendor_file` in it, then loads the library.
    static ost::Result<Rp1210App> load_in(const std::filesystem::path& dir, const std::string& vendor_file) {
        std::FILE* file = std::fopen((dir / "ostrel_ostrel32.ini").string().c_str(), "wb");
        if (file == nullptr) return ost::fail(-1, "cannot write the vendor file");
        const bool written = std::fwrite(vendor_file.data(), 1, vendor_file.size(), file) == vendor_file.size();
        if (std::fclose(file) != 0 || !written) return ost::fail(-1, "cannot write the vendor file");
        std::error_code error;
        std::filesystem::current_path(dir, error);
        if (error) return ost::fail(-1, "cannot change to " + dir.string());
        return load();
    }

    // Loads the library built beside the tests; never unloaded again, as in most applications.
    static ost::Result<Rp1210App> load() {
        const auto path = library_path();
        auto loaded = platform::SharedLibrary::load(path);
        if (!loaded) return ost::fail(-1, path.string() + ": " + loaded.error().message);
        Rp1210App app;
        app.library_ = new platform::SharedLibrary(std::move(*loaded));
        kept_libraries().push_back(app.library_);
        app.connect_ = app.library_->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
        app.disconnect_ = app.library_->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
        app.send_ = app.library_->function<rp1210::SendMessageFn>("RP1210_SendMessage");
        app.read_ = app.library_->function<rp1210::ReadMessageFn>("RP1210_ReadMessage");
        app.command_ = app.library_->function<rp1210::SendCommandFn>("RP1210_SendCommand");
        if (!app.connect_ || !app.disconnect_ || !app.send_ || !app.read_ || !app.command_)
            return ost::fail(-1, "an RP1210 function is missing");
        return app;
    }

    // A client id, or the error code; buffer sizes of 0 take the library's default.
    std::int16_t connect(std::int16_t device, std::string protocol, std::int32_t tx_size = 0,
                         std::int32_t rx_size = 0) const {
        return connect_(nullptr, device, protocol.data(), tx_size, rx_size, 0);
    }
    std::int16_t disconnect(std::int16_t client) const { return disconnect_(client); }
    std::int16_t send(std::int16_t client, Bytes record) const {
        return send_(client, reinterpret_cast<char*>(record.data()), static_cast<std::int16_t>(record.size()), 0, 0);
    }
    std::int16_t command(std::int16_t number, std::int16_t client, Bytes data = {}) const {
        return command_(number, client, reinterpret_cast<char*>(data.data()), static_cast<std::int16_t>(data.size()));
    }
    // One record, or none with the read's result (0 or a negated code) in `result`.
    // Blocking reads wait as long as the client's blocking time-out allows.
    Bytes read(std::int16_t client, bool block, std::int16_t* result = nullptr) const {
        std::array<char, 2048> buffer{};
        const std::int16_t n = read_(client, buffer.data(), static_cast<std::int16_t>(buffer.size()), block ? 1 : 0);
        if (result != nullptr) *result = n;
        return n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes{};
    }

private:
    Rp1210App() = default;

    // The loaded libraries, listed where the leak checks still reach them after the last
    // application object is gone.
    static std::vector<platform::SharedLibrary*>& kept_libraries() {
        static auto* kept = new std::vector<platform::SharedLibrary*>;
        return *kept;
    }

    platform::SharedLibrary* library_ = nullptr;
    rp1210::ClientConnectFn connect_ = nullptr;
    rp1210::ClientDisconnectFn disconnect_ = nullptr;
    rp1210::SendMessageFn send_ = nullptr;
    rp1210::ReadMessageFn read_ = nullptr;
    rp1210::SendCommandFn command_ = nullptr;
};

}  // namespace ost_test
