#pragma once
// A host that records the events the back end sends and runs its tasks on real worker
// threads (optionally holding the first ones back), external services whose answers a
// test sets, a vendor INI file with three devices, a synchronous way to call commands, and
// paths as UTF-8 texts.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostedit/backend.hpp"
#include "ostedit/externals.hpp"
#include "ostedit/host.hpp"
#include "ostedit/task_runner.hpp"

namespace ostedit::testing {

inline constexpr auto limit = std::chrono::seconds(10);

// A path as the back end's texts carry it: UTF-8.
inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

struct SentEvent {
    std::string name;
    Json payload;
};

class FakeHost : public Host {
public:
    bool emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        if (name == throw_on_) throw std::runtime_error("the page went away");
        events_.push_back({std::string(name), payload});
        return !fail_sends_;
    }

    ost::Status spawn(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (hold_ > 0) {
                --hold_;
                held_.push_back(std::move(task));
                return {};
            }
        }
        return runner_.spawn(std::move(task));
    }

    // The next `count` tasks wait until release_held().
    void hold_next(int count) {
        std::lock_guard lock(mutex_);
        hold_ = count;
    }
    void release_held() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& task : held) (void)runner_.spawn(std::move(task));
    }
    bool wait_idle() { return runner_.wait_idle(limit); }

    // Sending the event `name` fails with an exception from now on ("" for none).
    void throw_on(std::string name) {
        std::lock_guard lock(mutex_);
        throw_on_ = std::move(name);
    }
    void fail_sends(bool fail) {
        std::lock_guard lock(mutex_);
        fail_sends_ = fail;
    }

    // The events sent since the last call, in order.
    std::vector<SentEvent> take_events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<SentEvent> events_;
    std::string throw_on_;
    bool fail_sends_ = false;
    int hold_ = 0;
    std::vector<std::function<void()>> held_;
    TaskRunner runner_;  // last: its workers end before the rest goes
};

class FakeExternals : public Externals {
public:
    std::optional<std::string> dll_version = "6.1.0.18";
    std::uint32_t driver = 0x0805;
    ost::Result<std::optional<std::string>> config_version = std::optional<std::string>("6.1");
    ost::Status save_result;
    ost::Status open_result;

    struct Save {
        std::string path;
        ostrel32::config::Config config;
    };

    std::optional<std::string> read_rp1210_dll_version() override {
        std::lock_guard lock(mutex_);
        return dll_version;
    }
    std::uint32_t driver_version() override {
        std::lock_guard lock(mutex_);
        return driver;
    }
    ost::Result<std::optional<std::string>> read_config_version(const std::string&) override {
        std::lock_guard lock(mutex_);
        return config_version;
    }
    ost::Status save_config_with_cli(const std::string& path, const ostrel32::config::Config& config) override {
        std::lock_guard lock(mutex_);
        saves.push_back({path, config});
        return save_result;
    }
    ost::Status open_document(std::string_view name) override {
        std::lock_guard lock(mutex_);
        documents.emplace_back(name);
        return open_result;
    }

    std::vector<Save> saves;
    std::vector<std::string> documents;

private:
    std::mutex mutex_;
};

// Runs one command and waits (bounded) for its answer.
inline CommandResult call(Backend& backend, std::string_view name, const Json& args = Json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> future = answer->get_future();
    backend.invoke(name, args, [answer](CommandResult result) { answer->set_value(std::move(result)); });
    if (future.wait_for(limit) != std::future_status::ready) return ost::fail(-1, "no answer in time");
    return future.get();
}

// A valid vendor INI file with the devices A, B and C and debug settings.
inline const std::string three_devices_ini =
    "[VendorInformation]\r\n"
    "RP1210=C\r\n"
    "Version=6.1\r\n"
    "MessageString=OSTREL32_MSG\r\n"
    "ErrorString=OSTREL32_ERR\r\n"
    "TimestampWeight=1000\r\n"
    "AutoDetectCapable=yes\r\n"
    "DebugLevel=2\r\n"
    "DebugFile=C:\\logs\\ostrel32.log\r\n"
    "DebugFileSize=1024\r\n"
    "DebugMode=1\r\n"
    "NumberOfRTSCTSSessions=1\r\n"
    "CANFormatsSupported=4,5\r\n"
    "J1939FormatsSupported=1,2\r\n"
    "J1939Addresses=1\r\n"
    "CANAutoBaud=true\r\n"
    "Devices=1,2,3\r\n"
    "Protocols=1\r\n"
    "\r\n"
    "[DeviceInformation1]\r\n"
    "DeviceID=1\r\n"
    "DeviceDescription=A, USB\r\n"
    "DeviceName=A\r\n"
    "DeviceParams=EAN=20-00000-01234-5,Serial=12345\r\n"
    "MultiCANChannels=2\r\n"
    "MultiJ1939Channels=2\r\n"
    "MultiISO15765Channels=0\r\n"
    "\r\n"
    "[DeviceInformation2]\r\n"
    "DeviceID=2\r\n"
    "DeviceDescription=B, USB\r\n"
    "DeviceName=B\r\n"
    "DeviceParams=Chan=0\r\n"
    "MultiCANChannels=1\r\n"
    "MultiJ1939Channels=1\r\n"
    "MultiISO15765Channels=0\r\n"
    "\r\n"
    "[DeviceInformation3]\r\n"
    "DeviceID=3\r\n"
    "DeviceDescription=C, USB\r\n"
    "DeviceName=C\r\n"
    "DeviceParams=Serial=7,Chan=1\r\n"
    "MultiCANChannels=1\r\n"
    "MultiJ1939Channels=1\r\n"
    "MultiISO15765Channels=0\r\n"
    "\r\n"
    "[ProtocolInformation1]\r\n"
    "ProtocolString=CAN\r\n"
    "ProtocolDescription=CAN Network Protocol\r\n"
    "ProtocolSpeed=250,500,Auto\r\n"
    "ProtocolParams=\r\n"
    "Devices=1,2,3\r\n";

// The devices of three_devices_ini as JSON.
inline constexpr const char* device_a = R"({"name":"A","ean":"20-00000-01234-5","serial":12345,"channel_count":2})";
inline constexpr const char* device_b = R"({"name":"B","channel":0,"channel_count":1})";
inline constexpr const char* device_c = R"({"name":"C","serial":7,"channel":1,"channel_count":1})";
inline constexpr const char* debug_json = R"({"level":2,"file":"C:\\logs\\ostrel32.log","max_size":1024,"mode":"append"})";

}  // namespace ostedit::testing
