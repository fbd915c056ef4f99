// An RP1210 application: loads the library by name, connects two CAN clients to the two
// channels of one configured device, sends a few frames each way and prints every
// record it reads.
//   rp1210_can_exchange [library path] [device id]
// Exit codes: 0 when every frame arrived, 3 when a connect was refused (the library's
// text for it is printed), 1 for any other failure.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.hpp"

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows has several calling conventions, and calling a __stdcall function through a
// pointer of another one upsets the stack. Elsewhere the macro is empty. It has to be defined
// before the pointer types below use it.
#define RP1210_CALL __stdcall
#else
#define RP1210_CALL
#endif

namespace {

using ClientConnectFn = std::int16_t(RP1210_CALL*)(void*, std::int16_t, char*, std::int32_t, std::int32_t, std::int16_t);
using ClientDisconnectFn = std::int16_t(RP1210_CALL*)(std::int16_t);
using SendMessageFn = std::int16_t(RP1210_CALL*)(std::int16_t, char*, std::int16_t, std::int16_t, std::int16_t);
using ReadMessageFn = std::int16_t(RP1210_CALL*)(std::int16_t, char*, std::int16_t, std::int16_t);
using SendCommandFn = std::int16_t(RP1210_CALL*)(std::int16_t, std::int16_t, char*, std::int16_t);
using GetErrorMsgFn = std::int16_t(RP1210_CALL*)(std::int16_t, char*);

constexpr std::int16_t set_all_filters_states_to_pass = 3;
constexpr int exit_connect_refused = 3;

// Entry points looked up in the loaded library. They are valid only while that library stays
// loaded, and main checks all six for null before the first call, so the helpers call them without
// checking.
struct Api {
    ClientConnectFn connect = nullptr;
    ClientDisconnectFn disconnect = nullptr;
    SendMessageFn send = nullptr;
    ReadMessageFn read = nullptr;
    SendCommandFn command = nullptr;
    GetErrorMsgFn error_msg = nullptr;

    std::string error_text(std::int16_t code) const {
        // Room for 80 characters and the closing zero.
        char text[81] = {};
        if (error_msg(code, text) != 0) return "no text for this code";
        return text;
    }
};

// The extended flag decides how wide the identifier is in a record: four bytes when set, two when
// not.
struct Frame {
    bool extended;
    std::uint32_t id;
    std::vector<std::uint8_t> data;
};

// The CAN send record: type, identifier most significant byte first, data.
std::vector<char> send_record(const Frame& frame) {
    std::vector<char> record;
    record.push_back(frame.extended ? 1 : 0);
    // Starts at the highest identifier byte and steps down: shifts 24, 16, 8, 0 for extended, 8
    // and 0 for standard. Standard id 0x123 with data 01 02 03 becomes 00 01 23 01 02 03.
    for (int shift = frame.extended ? 24 : 8; shift >= 0; shift -= 8) {
        record.push_back(static_cast<char>((frame.id >> shift) & 0xFF));
    }
    for (std::uint8_t byte : frame.data) record.push_back(static_cast<char>(byte));
    return record;
}

// Prints one CAN receive record (echo off): time stamp, type, identifier, data. Returns
// the frame it carries.
Frame print_record(const char* reader, const unsigned char* r, int length) {
    Frame frame{false, 0, {}};
    // The bytes are widened to unsigned before shifting; as plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    const std::uint32_t time = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
    frame.extended = r[4] == 1;
    // The identifier starts at offset 5, so data starts at 9 for extended frames and at 7 for
    // standard ones. A standard frame with three data bytes makes a record of 10 bytes.
    const int id_bytes = frame.extended ? 4 : 2;
    for (int i = 0; i < id_bytes; ++i) frame.id = (frame.id << 8) | r[5 + i];
    std::string data;
    for (int i = 5 + id_bytes; i < length; ++i) {
        frame.data.push_back(r[i]);
        // Holds a space, two hex digits and the closing zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", r[i]);
        data += hex;
    }
    std::printf("  %s read %d bytes: time %u ms, %s id 0x%X, data%s\n", reader, length, time,
                frame.extended ? "extended" : "standard", frame.id, data.empty() ? " (none)" : data.c_str());
    return frame;
}

// Reads until `expected` frames arrived at `client` or two seconds passed.
bool receive(const Api& api, const char* reader, std::int16_t client, const std::vector<Frame>& expected) {
    std::size_t received = 0;
    // One deadline covers all the expected frames, not two seconds for each. The steady clock is
    // not moved by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (received < expected.size() && std::chrono::steady_clock::now() < end) {
        unsigned char record[64] = {};
        // The final 0 asks for a read that does not block, so the loop can keep watching its
        // deadline. The longest record here is 17 bytes: 4 time, 1 type, 4 identifier, 8 data.
        const std::int16_t length = api.read(client, reinterpret_cast<char*>(record), sizeof record, 0);
        // A read reports failure as the negated error code, because positive values are lengths.
        // The sign is turned back before the text is looked up.
        if (length < 0) {
            std::printf("  %s: RP1210_ReadMessage failed: %d %s\n", reader, -length, api.error_text(-length).c_str());
            return false;
        }
        if (length == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const Frame frame = print_record(reader, record, length);
        // The number received so far is also the index of the next expected frame, so order
        // matters: a frame out of turn, a repeated one or a foreign one ends the check as a
        // failure.
        const Frame& want = expected[received];
        if (frame.extended != want.extended || frame.id != want.id || frame.data != want.data) {
            std::printf("  %s: this is not the frame that was sent\n", reader);
            return false;
        }
        ++received;
    }
    // Reached with too few frames only when the deadline has passed.
    if (received < expected.size()) {
        std::printf("  %s received %zu of %zu frames\n", reader, received, expected.size());
        return false;
    }
    return true;
}

// Sends the frames in order and stops at the first failure. Success means that the library
// accepted them; whether they arrived is for receive() to show.
bool send_all(const Api& api, const char* sender, std::int16_t client, const std::vector<Frame>& frames) {
    for (const Frame& frame : frames) {
        std::vector<char> record = send_record(frame);
        const std::int16_t result = api.send(client, record.data(), static_cast<std::int16_t>(record.size()), 0, 0);
        // Here the error code comes back positive, unlike in a read, so it goes to error_text()
        // unchanged.
        if (result != 0) {
            std::printf("  %s: RP1210_SendMessage failed: %d %s\n", sender, result, api.error_text(result).c_str());
            return false;
        }
        std::printf("  %s sent %s id 0x%X with %zu data bytes\n", sender, frame.extended ? "extended" : "standard",
                    frame.id, frame.data.size());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : platform::shared_library_file_name("ostrel32");
    const auto device = static_cast<std::int16_t>(argc > 2 ? std::atoi(argv[2]) : 1);

    // Stays in scope until main returns, which keeps the function pointers taken from it usable.
    auto library = platform::SharedLibrary::load(path);
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().message.c_str());
        return 1;
    }
    Api api;
    api.connect = library->function<ClientConnectFn>("RP1210_ClientConnect");
    api.disconnect = library->function<ClientDisconnectFn>("RP1210_ClientDisconnect");
    api.send = library->function<SendMessageFn>("RP1210_SendMessage");
    api.read = library->function<ReadMessageFn>("RP1210_ReadMessage");
    api.command = library->function<SendCommandFn>("RP1210_SendCommand");
    api.error_msg = library->function<GetErrorMsgFn>("RP1210_GetErrorMsg");
    if (!api.connect || !api.disconnect || !api.send || !api.read || !api.command || !api.error_msg) {
        std::fprintf(stderr, "%s lacks RP1210 functions\n", path.c_str());
        return 1;
    }

    // Client A on the device's first channel, client B on its second; both on one bus.
    char protocol_a[] = "CAN:Channel=1";
    // Writable arrays, because the connect function takes a char* and a string literal does not
    // convert to one.
    char protocol_b[] = "CAN:Channel=2";
    const std::int16_t a = api.connect(nullptr, device, protocol_a, 0, 0, 0);
    std::printf("RP1210_ClientConnect(device %d, \"%s\"): %d\n", device, protocol_a, a);
    // A result from 1 to 127 is taken as the client's number; any other is treated as an error
    // code and looked up as text.
    if (a < 1 || a > 127) {
        std::printf("  connect refused: %s\n", api.error_text(a).c_str());
        return exit_connect_refused;
    }
    const std::int16_t b = api.connect(nullptr, device, protocol_b, 0, 0, 0);
    std::printf("RP1210_ClientConnect(device %d, \"%s\"): %d\n", device, protocol_b, b);
    if (b < 1 || b > 127) {
        std::printf("  connect refused: %s\n", api.error_text(b).c_str());
        // Client A is already connected at this point and has to be released before leaving.
        api.disconnect(a);
        return exit_connect_refused;
    }

    bool ok = true;
    // An RP1210 client starts with filters that discard messages, so both must be opened before
    // any frame is sent. A failure does not end the loop, so problems with either client are
    // printed.
    for (std::int16_t client : {a, b}) {
        const std::int16_t result = api.command(set_all_filters_states_to_pass, client, nullptr, 0);
        if (result != 0) {
            std::printf("Set_All_Filters_States_to_Pass for client %d failed: %d %s\n", client, result,
                        api.error_text(result).c_str());
            ok = false;
        }
    }

    // Covers a short standard frame, an extended frame with the full eight data bytes, and the
    // highest 11-bit identifier with no data, whose send record is just 00 07 FF.
    const std::vector<Frame> a_to_b = {
        {false, 0x123, {0x01, 0x02, 0x03}},
        {true, 0x18FEF100, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {false, 0x7FF, {}},
    };
    const std::vector<Frame> b_to_a = {
        {true, 0x0CF00400, {0xFF, 0xFF, 0xFF, 0x68, 0x13, 0xFF, 0xFF, 0xFF}},
    };
    if (ok) {
        std::printf("A -> B\n");
        // All frames are sent before the first is read, so they wait in B's queue meanwhile. If
        // sending fails, the reading is skipped.
        ok = send_all(api, "A", a, a_to_b) && receive(api, "B", b, a_to_b);
    }
    if (ok) {
        std::printf("B -> A\n");
        ok = send_all(api, "B", b, b_to_a) && receive(api, "A", a, b_to_a);
    }

    // Also reached after a failed filter command or exchange, so both clients are released on
    // every path from here.
    std::printf("RP1210_ClientDisconnect: %d, %d\n", api.disconnect(b), api.disconnect(a));
    std::printf(ok ? "CAN exchange completed.\n" : "CAN exchange failed.\n");
    return ok ? 0 : 1;
}
