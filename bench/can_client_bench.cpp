// Two CAN clients on one virtual bus of the simulated driver, without wire timing, through
// the built library loaded by name: one sends as fast as RP1210_SendMessage accepts, the
// other reads with blocking reads. Prints frames per second end to end, loss, the process
// CPU per delivered frame, the latency from send to read (median and 99th percentile), the
// latency of one frame in flight at 1000 frames/s, and what one idle connected client
// costs the process (CPU, and on Linux the wake-ups of the library's threads), for a CAN
// client and then for a J1939 client with a claimed address. Where
// python-can is installed (Linux), the same frames go through its virtual bus in the same
// run, for comparison. Each figure is printed beside its goal.
//   can_client_bench [frames]   (default 200000)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostrel32/rp1210_api.hpp"
#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/sync.hpp"
#include "platform/system.hpp"
#include "test_support/sim_world.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const vendor_file =
    "[VendorInformation]\nRP1210=C\nVersion=6.1\nMessageString=M\nErrorString=E\nTimestampWeight=1000\n"
    "AutoDetectCapable=yes\nDebugLevel=0\nDebugFile=\nDebugFileSize=0\nDebugMode=0\n"
    "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4\nJ1939FormatsSupported=1\nJ1939Addresses=1\n"
    "CANAutoBaud=true\nDevices=1\nProtocols=1\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=Virtual\nDeviceName=Virtual\nDeviceParams=EAN=0\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=C\nProtocolSpeed=250\n"
    "ProtocolParams=\nDevices=1\n";

// One virtual interface, both channels on one bus that carries frames without wire timing.
const char* const world =
    R"({"interfaces": [{"description": "Virtual", "ean": 0, "serial": 0, "channels": 2, "buses": [0, 0]}],
        "buses": [{"wire_timing": false}]})";

struct Api {
    rp1210::ClientConnectFn connect;
    rp1210::ClientDisconnectFn disconnect;
    rp1210::SendMessageFn send;
    rp1210::ReadMessageFn read;
    rp1210::SendCommandFn command;
};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}

double percentile(std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

double cpu_seconds() { return std::chrono::duration<double>(platform::process_cpu_time()).count(); }

// Context switches of each thread of this process but the main one, by name: every
// wake-up of a sleeping thread counts one. Linux only (empty elsewhere).
std::map<std::string, std::uint64_t> thread_switches() {
    std::map<std::string, std::uint64_t> switches;
#ifdef __linux__
    const std::string self = std::to_string(platform::current_process_id());
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream status(task.path() / "status");
        std::uint64_t count = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") == std::string::npos) continue;
            count += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
        switches[name + " (" + task.path().filename().string() + ")"] = count;
    }
#endif
    return switches;
}

struct IdleFigures {
    double cpu = 0;              // seconds of the whole process
    double wall = 0;             // seconds
    bool counted = false;        // the wake-ups below were counted (Linux)
    double library_wakeups = 0;  // a second, the library's threads
    double driver_wakeups = 0;   // a second, the simulated driver's pump
    std::string busiest;         // the library's thread that woke most
};

// What the process costs while the connected clients idle for 5 s: CPU of the whole
// process, and on Linux the wake-ups of the library's threads and of the driver's pump.
IdleFigures measure_idle() {
#ifdef _WIN32
    // Process times advance in clock ticks (10 ms under wine, 15.6 ms on Windows): over
    // 5 s one tick alone would read as 0.2 %, so an idle client is watched for longer.
    constexpr auto idle_time = std::chrono::seconds(30);
#else
    constexpr auto idle_time = std::chrono::seconds(5);
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // threads of a disconnect end
    const auto switches_before = thread_switches();
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(idle_time);
    IdleFigures figures;
    figures.cpu = cpu_seconds() - cpu_before;
    figures.wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const auto switches_after = thread_switches();
    if (switches_after.empty()) return figures;
    figures.counted = true;
    std::uint64_t library = 0, driver = 0, busiest_count = 0;
    for (const auto& [name, after] : switches_after) {
        const auto found = switches_before.find(name);
        const std::uint64_t woke = after - (found == switches_before.end() ? 0 : found->second);
        if (name.rfind("ostbus_sim_pump", 0) == 0) {
            driver += woke;
        } else {
            library += woke;
            if (woke > busiest_count) busiest_count = woke, figures.busiest = name;
        }
    }
    figures.library_wakeups = library / figures.wall;
    figures.driver_wakeups = driver / figures.wall;
    return figures;
}

// `label` and `wakeups_label` start the two lines (22 characters, as the other figures').
void print_idle(const char* label, const char* wakeups_label, const IdleFigures& idle, const char* note = "") {
    std::printf("%s  %.3f%% of one core, whole process (%.4f s CPU in %.1f s)%s   (goal: at most 0.2%%)\n", label,
                100.0 * idle.cpu / idle.wall, idle.cpu, idle.wall, note);
    if (!idle.counted) {
        std::printf("%s  not counted on this system\n", wakeups_label);
        return;
    }
    std::printf("%s  library %.1f/s   (goal: at most 2; most: %s), simulated driver %.1f/s\n", wakeups_label,
                idle.library_wakeups, idle.busiest.empty() ? "none" : idle.busiest.c_str(), idle.driver_wakeups);
}

struct PeerFigures {
    double rate = 0;
    double cpu_per_frame_us = 0;
};

// The same frames through python-can's virtual bus, by the script beside this program's
// source; none where it cannot run.
std::optional<PeerFigures> python_can_peer(std::uint32_t frames) {
#ifdef _WIN32
    (void)frames;
    return std::nullopt;
#else
    const std::string command = "/usr/bin/python3 " BENCH_SOURCE_DIR "/python_can_virtual_bench.py " +
                                std::to_string(frames) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !got) return std::nullopt;
    std::istringstream in(line);
    double received = 0, seconds = 0, cpu = 0;
    if (!(in >> received >> seconds >> cpu) || received <= 0 || seconds <= 0) return std::nullopt;
    return PeerFigures{received / seconds, 1e6 * cpu / received};
#endif
}

constexpr double goal_rate = 150000;

struct Burst {
    std::uint32_t received = 0, gaps = 0, read_errors = 0;
    std::uint64_t refused = 0;
    double seconds = 0;       // from the first send to the last frame read
    double send_seconds = 0;  // from the first send to the last
    double cpu_seconds = 0;   // the whole process's, over `seconds`
    double latency_median_us = 0, latency_p99_us = 0;
};

// Sends `frames` frames numbered from `first` on `sender` as fast as the library takes
// them, or at `rate` frames a second (0: as fast as possible), while a thread reads them
// on `reader` with blocking reads until a read waits a whole second.
Burst send_burst(const Api& api, std::int16_t sender, std::int16_t reader, std::uint32_t frames, std::uint32_t first,
                 double rate) {
    Burst burst;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    const auto micros_since_start = [&] {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    };
    std::vector<std::uint32_t> latencies;
    latencies.reserve(frames);
    Clock::time_point last_receive = start;
    std::thread read_thread([&] {
        std::uint32_t expected = first;
        unsigned char record[64];
        for (;;) {
            const std::int16_t n = api.read(reader, reinterpret_cast<char*>(record), sizeof record, 1);
            if (n == 0) break;  // nothing for a whole second: the sender is done
            if (n < 0) {
                ++burst.read_errors;
                if (n == -148) break;
                continue;
            }
            const std::uint32_t now = micros_since_start();
            last_receive = Clock::now();
            // time stamp (4), type (1), identifier (2), sequence (4), send time (4)
            const std::uint32_t sequence = be32(record + 7);
            const std::uint32_t sent_at = be32(record + 11);
            if (sequence != expected) ++burst.gaps;
            expected = sequence + 1;
            latencies.push_back(now - sent_at);
            if (++burst.received == frames || sequence + 1 == first + frames) break;
        }
    });

    const auto period = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
    char message[11] = {0x00, 0x01, 0x23};
    for (std::uint32_t i = 0; i < frames;) {
        if (rate > 0) {
            // Paced by the clock alone: a sleep is far coarser than the period.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(period * i);
            while (Clock::now() < due) {
            }
        }
        put_be32(message + 3, first + i);
        put_be32(message + 7, micros_since_start());
        const std::int16_t result = api.send(sender, message, sizeof message, 0, 0);
        if (result == 0) {
            ++i;
        } else if (result == 137) {
            ++burst.refused;  // transmit buffer full: offer it again
            std::this_thread::yield();
        } else {
            std::fprintf(stderr, "send failed: %d\n", result);
            break;
        }
    }
    const auto sent_end = Clock::now();
    read_thread.join();
    burst.cpu_seconds = cpu_seconds() - cpu_start;
    burst.seconds = std::chrono::duration<double>(last_receive - start).count();
    burst.send_seconds = std::chrono::duration<double>(sent_end - start).count();
    std::sort(latencies.begin(), latencies.end());
    burst.latency_median_us = percentile(latencies, 0.5);
    burst.latency_p99_us = percentile(latencies, 0.99);
    return burst;
}

// The same road as one frame in flight without the library and the driver: the main
// thread signals an event on which a second thread waits (as the driver's receive event
// wakes the device's read thread), and that thread wakes the main one through a condition
// variable (as the receive buffer wakes a blocking read); `count` times at 1000 a second.
// The microseconds of the round trip, sorted: what this machine's two thread hand-offs
// cost by themselves.
std::vector<std::uint32_t> bare_hand_offs(int count) {
    auto event = platform::Event::create();
    auto stop = platform::Event::create();
    if (!event || !stop) return {};
    platform::Mutex mutex;
    platform::ConditionVariable answered;
    int answers = 0;
    std::thread relay([&] {
        const std::array<platform::NativeHandle, 2> handles{event->handle(), stop->handle()};
        for (;;) {
            const platform::WaitResult woke = platform::wait_any(handles);
            if (!woke.signalled() || woke.index != 0) return;
            std::lock_guard lock(mutex);
            ++answers;
            answered.notify_one();
        }
    });
    std::vector<std::uint32_t> latencies;
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(1);
        const auto sent_at = Clock::now();
        event->set();
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answers == i + 1; });
        latencies.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count()));
    }
    stop->set();
    relay.join();
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000;
    const fs::path dir = fs::temp_directory_path() / ("can_client_bench_" + std::to_string(std::time(nullptr)));
    fs::create_directories(dir);
    // The library reads "ostrel_ostrel32.ini" in the current directory first.
    std::ofstream(dir / "ostrel_ostrel32.ini", std::ios::binary) << vendor_file;
    const fs::path started_in = fs::current_path();
    fs::current_path(dir);
    if (!ost_test::open_own_world("can-client-bench", world)) return 1;
    auto loaded = platform::SharedLibrary::load(fs::path(OSTREL32_LIBRARY_DIR) /
                                                platform::shared_library_file_name("ostrel32"));
    if (!loaded) {
        std::fprintf(stderr, "cannot load the library: %s\n", loaded.error().message.c_str());
        return 1;
    }
    std::optional<platform::SharedLibrary> library(std::move(*loaded));
    const Api api{library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect"),
                  library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect"),
                  library->function<rp1210::SendMessageFn>("RP1210_SendMessage"),
                  library->function<rp1210::ReadMessageFn>("RP1210_ReadMessage"),
                  library->function<rp1210::SendCommandFn>("RP1210_SendCommand")};

    char protocol_1[] = "CAN", protocol_2[] = "CAN:CHANNEL=2", protocol_j1939[] = "J1939";
    constexpr std::int32_t buffer_size = 1 << 20;
    const std::int16_t sender = api.connect(nullptr, 1, protocol_1, buffer_size, buffer_size, 0);
    const std::int16_t reader = api.connect(nullptr, 1, protocol_2, buffer_size, buffer_size, 0);
    if (sender <= 0 || reader <= 0) {
        std::fprintf(stderr, "connect failed: %d %d\n", sender, reader);
        return 1;
    }
    api.command(3, reader, nullptr, 0);
    char timeout[2] = {10, 100};  // 1 s: a read that waits this long means the stream ended
    api.command(215, reader, timeout, 2);

    const Burst flat_out = send_burst(api, sender, reader, frames, 0, 0);
    const double rate = flat_out.received / flat_out.seconds;
    const double cpu_per_frame_us = flat_out.received > 0 ? 1e6 * flat_out.cpu_seconds / flat_out.received : 0;
    std::printf("frames sent:            %u (send calls refused with 137: %llu)\n", frames,
                static_cast<unsigned long long>(flat_out.refused));
    std::printf("frames received:        %u (lost %u, sequence gaps %u, read errors %u)\n", flat_out.received,
                frames - flat_out.received, flat_out.gaps, flat_out.read_errors);
    std::printf("send rate:              %.0f frames/s\n", frames / flat_out.send_seconds);
    std::printf("end-to-end rate:        %.0f frames/s   (goal: at least 150000)\n", rate);
    std::printf("CPU per delivered frame: %.1f us, whole process   (goal: at most 10 us, below python-can)\n",
                cpu_per_frame_us);
    std::printf("latency send->read:     (queueing included) median %.0f us, 99th percentile %.0f us\n",
                flat_out.latency_median_us, flat_out.latency_p99_us);
    // The same number of frames offered at the goal's rate: what arrives of it.
    const Burst paced = send_burst(api, sender, reader, frames, frames, goal_rate);
    std::printf("offered at %.0f/s:    %u of %u frames received (sequence gaps %u), send rate %.0f frames/s\n",
                goal_rate, paced.received, frames, paced.gaps, frames / paced.send_seconds);
    if (const auto peer = python_can_peer(frames)) {
        std::printf("python-can virtual bus: %.0f frames/s, %.1f us CPU per frame   (ratios: rate %.2f, CPU %.2f)\n",
                    peer->rate, peer->cpu_per_frame_us, rate / peer->rate, cpu_per_frame_us / peer->cpu_per_frame_us);
    } else {
        std::printf("python-can virtual bus: not available (python3-can)\n");
    }

    // One frame in flight at a time, 1000 frames a second: the latency of the road itself,
    // without queueing.
    constexpr int pings = 3000;
    char message[11] = {0x00, 0x01, 0x23};
    constexpr auto ping_period = std::chrono::milliseconds(1);
    std::vector<std::uint32_t> ping_latencies;
    auto next_ping = Clock::now();
    for (int i = 0; i < pings; ++i) {
        std::this_thread::sleep_until(next_ping);
        next_ping += ping_period;
        put_be32(message + 3, 2 * frames + static_cast<std::uint32_t>(i));
        const auto sent_at = Clock::now();
        if (api.send(sender, message, sizeof message, 0, 0) != 0) break;
        unsigned char record[64];
        // The first read may report the loss of the burst above (the driver marks it on
        // the next frame it keeps): read on past such a report.
        std::int16_t n = 0;
        while ((n = api.read(reader, reinterpret_cast<char*>(record), sizeof record, 1)) < 0 && n != -148) {
        }
        if (n <= 0) break;
        ping_latencies.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count()));
    }
    std::sort(ping_latencies.begin(), ping_latencies.end());
    std::printf("one frame in flight:    %zu frames at 1000/s, latency median %.0f us (goal: at most 30), "
                "99th percentile %.0f us (goal: at most 200)\n",
                ping_latencies.size(), percentile(ping_latencies, 0.5), percentile(ping_latencies, 0.99));
    std::vector<std::uint32_t> bare = bare_hand_offs(pings);
    std::printf("two bare hand-offs:     %zu at 1000/s, median %.0f us, 99th percentile %.0f us   (ratios: median %.2f, "
                "99th percentile %.2f)\n",
                bare.size(), percentile(bare, 0.5), percentile(bare, 0.99),
                percentile(ping_latencies, 0.5) / std::max(percentile(bare, 0.5), 1.0),
                percentile(ping_latencies, 0.99) / std::max(percentile(bare, 0.99), 1.0));

    api.disconnect(reader);
    // One idle connected client of each kind: what its threads, the library's poll thread
    // and the simulated driver cost the process.
    print_idle("idle connected client:", "idle wake-ups:        ", measure_idle());
    api.disconnect(sender);
    const std::int16_t j1939 = api.connect(nullptr, 1, protocol_j1939, buffer_size, buffer_size, 0);
    // Address 0x80 claimed, waiting for the outcome: the claim's timers have run out.
    char claim[10] = {static_cast<char>(0x80), 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    if (j1939 <= 0 || api.command(19, j1939, claim, sizeof claim) != 0) {
        std::fprintf(stderr, "J1939 client: connect answered %d, or the address claim failed\n", j1939);
    } else {
        print_idle("idle J1939 client:    ", "idle J1939 wake-ups:  ", measure_idle(), ", address 0x80 claimed");
    }
    if (j1939 > 0) api.disconnect(j1939);
    library.reset();  // unloads the driver library too
    fs::current_path(started_in);
    fs::remove_all(dir);
    return flat_out.received > 0 && paced.received > 0 ? 0 : 2;
}
