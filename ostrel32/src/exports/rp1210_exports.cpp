// The exported RP1210 functions. Each export checks its arguments in a fixed order, looks up
// the client, calls the client kind and answers an RP1210 result code; no exception leaves
// the library, and nothing is read or written through a null pointer or beyond a size.

#include "ostrel32/rp1210_api.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "connect/client_table.hpp"
#include "exports/common_commands.hpp"
#include "exports/export_text.hpp"
#include "exports/result_codes.hpp"
#include "platform/library_lifetime.hpp"
#include "platform/log.hpp"
#include "platform/releasing_export.hpp"
#include "platform/utf8.hpp"
#include "process/process_state.hpp"

namespace ostrel32 {
namespace {

// Log target shared by the records of all exports.
constexpr std::string_view log_target = "ostrel32";
// RP1210 debug levels of the records.
constexpr logging::Rp1210 level_errors{1};
// Connects and disconnects share level 1 with the errors.
constexpr logging::Rp1210 level_connections{1};
constexpr logging::Rp1210 level_commands{2};
constexpr logging::Rp1210 level_sent{3};
constexpr logging::Rp1210 level_read{4};

// RP1210_ReadVersion spells the first digits of these two versions as single characters, so a
// change here has to be made there as well.
constexpr std::string_view api_version_text = "4.0";
constexpr std::string_view dll_version_text = "6.1.0.18";
constexpr std::size_t version_text_max = 16;  // plus the zero byte: 17-byte buffers
constexpr std::size_t error_text_max = 79;    // plus the zero byte: 80-byte buffers
// Upper limit of what RP1210_GetHardwareStatus copies out, whatever size the caller offers.
constexpr std::size_t status_area_size = 64;
// Stands in for a transmit or receive buffer size below 1.
constexpr std::int32_t default_buffer_size = 8192;

// Both ends are allowed: for a CAN client 3 and 13 pass, while 2 and 14 are refused. send_message
// picks the pair by client kind.
constexpr std::uint16_t can_record_min = 3, can_record_max = 13;
constexpr std::uint16_t j1939_record_min = 6, j1939_record_max = 1791;

template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
    logging::error(log_target, level_errors, format, std::forward<Args>(args)...);
}

// Narrows the code to the exports' return type. The largest code in the table is 602, so the
// listed ones fit.
std::int16_t rp1210_code(const ost::Error& error) { return static_cast<std::int16_t>(error.code); }

// Runs the body of an export. An allocation failure answers `out_of_memory`; any other
// exception (none is expected) answers `other_failure`. Nothing escapes to the caller.
template <typename R, typename F>
R guarded(std::string_view name, R out_of_memory, R other_failure, F&& body) noexcept {
    // Comes before the body, so the call is noted even when the body fails early.
    platform::note_application_call();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Writing the record can itself throw, for instance when memory is short. This function is
        // noexcept, so an exception leaving the handler would end the process; the inner try drops
        // the record instead.
        try { log_error("{}: Out of memory", name); } catch (...) {}
        return out_of_memory;
    } catch (const std::exception& e) {
        try { log_error("{}: Unexpected failure: {}", name, e.what()); } catch (...) {}
        return other_failure;
    } catch (...) {
        try { log_error("{}: Unexpected failure", name); } catch (...) {}
        return other_failure;
    }
}

// For exports that answer positive codes. RP1210_ReadMessage uses the form above, because its
// codes are negated.
template <typename F>
std::int16_t guarded(std::string_view name, F&& body) noexcept {
    return guarded<std::int16_t>(name, code::out_of_memory, code::hardware_not_responding,
                                 std::forward<F>(body));
}

// A client id is widened with its sign, so a negative id is simply not found.
std::shared_ptr<ClientSlot> find_client(std::int16_t id) {
    return client_table().find(static_cast<std::int32_t>(id));
}

// The answer can be out of date as soon as the lock is released. It suits callers that only test
// for a connection and do not touch the client afterwards.
bool is_connected(ClientSlot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.client.has_value();
}

// A view of the caller's memory, not a copy, so it must not be kept beyond the export's call.
std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// Joins three 16-bit fields taken from bits 48, 32 and 0: 0x0001000200000003 becomes "1.2.3". Bits
// 16 to 31 do not appear in the text.
std::string firmware_text(std::uint64_t v) {
    return fmt::format("{}.{}.{}", (v >> 48) & 0xFFFF, (v >> 32) & 0xFFFF, v & 0xFFFF);
}

// Succeeds only when a complete text was written. A text over 79 bytes is refused rather than cut,
// and on every refusal `out` is left untouched.
std::int16_t copy_error_text(std::int16_t error_code, char* out) {
    if (out == nullptr) return code::no_error_text;
    const auto text = error_text(static_cast<std::int32_t>(error_code));
    if (!text || text->size() > error_text_max) return code::no_error_text;
    write_cut_text(out, *text, error_text_max);
    return code::success;
}

// Goes from the cheap checks to the costly step: initialization, device id, protocol string, free
// client id, and only then the connection itself. Each failure returns at once with its own code,
// and the client enters the table only at the end.
std::int16_t client_connect(std::int16_t device_id, const char* protocol, std::int32_t tx_size,
                            std::int32_t rx_size, std::int16_t app_packetizes) {
    ensure_initialized();
    // A null pointer becomes the text "null", so prepare() and the log records below have a real
    // string to work with.
    const std::string protocol_text = protocol == nullptr ? std::string("null") : platform::utf8::lossy(protocol);
    if (!is_initialized()) {
        log_error("RP1210_ClientConnect: RP1210 DLL not initialized.");
        return code::not_initialized;
    }
    // Held until the return, so connects run one after another and the connector is used under the
    // lock throughout.
    std::lock_guard configuration(configuration_lock());
    Connector* const road = connector();
    // Tested again under the lock, since the check above was made without it.
    if (road == nullptr) {
        log_error("RP1210_ClientConnect: RP1210 DLL not initialized.");
        return code::not_initialized;
    }
    if (!road->has_device(device_id)) {
        log_error("RP1210_ClientConnect: Invalid device ID: {}", device_id);
        return code::invalid_device;
    }
    // Any failure here answers invalid_protocol, whatever code the error carries; a failure of
    // connect() further down passes its own code on.
    auto pending = road->prepare(device_id, protocol_text);
    if (!pending) {
        log_error("RP1210_ClientConnect: Invalid protocol string: {}", pending.error().message);
        return code::invalid_protocol;
    }
    // Reserved only after the device and the protocol string have been accepted, so a bad argument
    // takes no id.
    const auto client_id = client_table().reserve_client_id();
    if (!client_id) {
        log_error("RP1210_ClientConnect: Maximum number of clients reached.");
        return code::too_many_clients;
    }
    // Sizes of 0 or below become 8192, while 1 and above are passed on as given. Any non-zero flag
    // counts as true.
    const ConnectParams params{*client_id, tx_size < 1 ? default_buffer_size : tx_size,
                               rx_size < 1 ? default_buffer_size : rx_size, app_packetizes != 0};
    auto connected = (*pending)->connect(params);
    if (!connected) {
        log_error("RP1210_ClientConnect: {}", connected.error().message);
        return rp1210_code(connected.error());
    }
    // Stored only once connect() has succeeded. Blocking reads start without a time limit, until
    // command 215 sets one.
    client_table().insert_client(*client_id, Client{{}, std::move(*connected), ReadTimeout::unlimited()});
    logging::info(log_target, level_connections, "RP1210_ClientConnect: Client {}, {}, {}", *client_id,
                  device_id, protocol_text);
    // Client ids run from 1 to 127, so the narrowing loses nothing and the answer cannot be
    // mistaken for an error code.
    return static_cast<std::int16_t>(*client_id);
}

// Works in two steps: the client is taken out of its slot under the lock, then shut down without
// it. Calls that arrive in between find an empty slot and are turned away.
std::int16_t client_disconnect(std::int16_t client_id) {
    const auto slot = find_client(client_id);
    if (!slot) {
        log_error("RP1210_ClientDisconnect: Invalid client ID: {}", client_id);
        return code::invalid_client;
    }
    std::optional<Client> client;
    {
        std::lock_guard guard(slot->lock);
        // Taking and emptying are one step under the lock. Of two simultaneous disconnects one
        // gets the client, and the other finds nothing and answers client_disconnected.
        client = std::exchange(slot->client, std::nullopt);
    }
    if (!client) {
        log_error("RP1210_ClientDisconnect: Client {} is already disconnected", client_id);
        return code::client_disconnected;
    }
    logging::info(log_target, level_connections, "RP1210_ClientDisconnect: Disconnecting client {}",
                  client_id);
    // Without any lock: the disconnect stops and joins the client's threads.
    client->protocol->disconnect();
    // Destroys the client after its disconnect and before the export returns, still outside the
    // slot's lock.
    client.reset();
    return code::success;
}

// Checks the id, the connection, the pointer and the size in that order, so a call with several
// mistakes reports the first of them.
std::int16_t send_message(std::int16_t client_id, const char* message, std::int16_t message_size) {
    const auto slot = find_client(client_id);
    if (!slot) {
        log_error("RP1210_SendMessage: Invalid client ID: {}", client_id);
        return code::invalid_client;
    }
    // Held until the return. A disconnect takes the client out under the same lock, so the client
    // stays in place while the message is handed over.
    std::lock_guard guard(slot->lock);
    if (!slot->client) {
        log_error("RP1210_SendMessage: Client {} is disconnected", client_id);
        return code::client_disconnected;
    }
    if (message == nullptr) {
        log_error("RP1210_SendMessage: Client {}: Buffer is a null pointer", client_id);
        return code::message_not_sent;
    }
    ProtocolClient& client = *slot->client->protocol;
    // A negative size counts as a large unsigned one and is refused before any byte is read.
    const auto size = static_cast<std::uint16_t>(message_size);
    const bool j1939 = client.kind() == ClientKind::J1939;
    const auto min = j1939 ? j1939_record_min : can_record_min;
    const auto max = j1939 ? j1939_record_max : can_record_max;
    // A size of -1 arrives as 65535 and exceeds both maxima. Records that are too short get the
    // same code as those that are too long.
    if (size < min || size > max) {
        log_error("RP1210_SendMessage: Client {}: Invalid message buffer size: {}", client_id, size);
        return code::message_too_large;
    }
    const auto record = bytes_of(message, size);
    auto sent = client.send_message(record);
    if (!sent) {
        log_error("RP1210_SendMessage: Client {} failed to send message: {}", client_id, sent.error().code);
        return rp1210_code(sent.error());
    }
    logging::info(log_target, level_sent, "RP1210_SendMessage: Client {}, [{}]", client_id,
                  HexBytes{record.data(), record.size()});
    return code::success;
}

// Answers the number of bytes read, 0 when nothing was read, or a negated code. The buffer is
// checked before the client id, the other way round from send_message.
std::int16_t read_message(std::int16_t client_id, char* buffer, std::int16_t buffer_size,
                          std::int16_t block) {
    if (buffer == nullptr) {
        log_error("RP1210_ReadMessage: Client {}: Buffer is a null pointer", client_id);
        return -code::message_too_large;
    }
    if (buffer_size < 1) {
        log_error("RP1210_ReadMessage: Client {}: Invalid message buffer size: {}", client_id, buffer_size);
        return -code::message_too_large;
    }
    const auto slot = find_client(client_id);
    if (!slot) {
        log_error("RP1210_ReadMessage: Invalid client ID: {}", client_id);
        return -code::invalid_client;
    }
    // The two values carried out of the locked block: the queue to read from and how long to wait.
    std::shared_ptr<ReceiveQueue> queue;
    std::chrono::nanoseconds wait{0};
    {
        std::lock_guard guard(slot->lock);
        if (!slot->client) {
            log_error("RP1210_ReadMessage: Client {} is disconnected", client_id);
            return -code::client_disconnected;
        }
        // Without blocking the wait stays zero; otherwise it is the client's time-out as it stands
        // now. A later command 215 does not affect a read already under way.
        if (block != 0) wait = slot->client->read_timeout.as_wait();
        auto checked = slot->client->protocol->check_read();
        if (!checked) {
            log_error("RP1210_ReadMessage: Client {} failed to read message: {}", client_id,
                      checked.error().code);
            // Negated so that the caller can tell a code from a byte count: 142 is answered as
            // -142.
            return static_cast<std::int16_t>(-rp1210_code(checked.error()));
        }
        // This shared ownership keeps the queue alive through the wait, even if a disconnect
        // destroys the client meanwhile.
        queue = std::move(*checked);
    }
    // The wait happens without the client's lock, so a disconnect can end it.
    auto out = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer),
                                       static_cast<std::size_t>(buffer_size));
    auto popped = queue->pop(out, wait);
    if (!popped) {
        log_error("RP1210_ReadMessage: Client {} failed to read message: {}", client_id, popped.error().code);
        return static_cast<std::int16_t>(-rp1210_code(popped.error()));
    }
    // Limits the count to the buffer, so neither the log record nor the answer reaches beyond it.
    // The buffer size came in as a 16-bit value, so the count fits the return type.
    const std::size_t length = std::min(*popped, out.size());
    if (length == 0) return 0;
    logging::info(log_target, level_read, "RP1210_ReadMessage: Client {}, [{}]", client_id,
                  HexBytes{buffer, length});
    return static_cast<std::int16_t>(length);
}

// Wraps dispatch_command with the lookup, the lock, the view of the data and the log record. It
// also empties the slot after a reset, which dispatch_command leaves to its caller.
std::int16_t send_command(std::int16_t command, std::int16_t client_id, char* data,
                          std::int16_t data_size) {
    const auto slot = find_client(client_id);
    if (!slot) {
        log_error("RP1210_SendCommand: Invalid client ID: {}", client_id);
        return code::invalid_client;
    }
    // Has to be declared before the guard: locals are destroyed in reverse order, so the lock is
    // released first.
    std::optional<Client> released;  // destroyed after the client's lock is let go
    std::lock_guard guard(slot->lock);
    if (!slot->client) {
        log_error("RP1210_SendCommand: Client {} is disconnected", client_id);
        return code::client_disconnected;
    }
    // A null pointer passes with any size, even a negative one, and becomes an empty view below.
    // Commands that need data then refuse it by its size.
    if (data != nullptr && data_size < 0) {
        // The caller passed no usable length: refuse without reading the data.
        log_error("RP1210_SendCommand: Client {}: Failed to send command {} [{}]: error code {}", client_id,
                  command, "", code::invalid_command);
        return code::invalid_command;
    }
    // Some commands (the broadcast list, the connection speed) answer into the data.
    const auto bytes = data == nullptr ? std::span<std::uint8_t>()
                                       : std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data),
                                                                 static_cast<std::size_t>(data_size));
    const auto number = static_cast<std::int32_t>(command);
    auto answer = dispatch_command(*slot->client, number, bytes);
    std::int16_t result;
    if (answer) {
        logging::info(log_target, level_commands, "RP1210_SendCommand: Client {}, {}, [{}]", client_id, command,
                      HexBytes{bytes.data(), bytes.size()});
        result = static_cast<std::int16_t>(*answer);
    } else {
        log_error("RP1210_SendCommand: Client {}: Failed to send command {} [{}]: error code {}", client_id,
                  command, HexBytes{bytes.data(), bytes.size()}, answer.error().code);
        result = rp1210_code(answer.error());
    }
    // Done for success and failure alike. Later sends and reads with this id find the slot empty
    // and answer client_disconnected.
    if (number == command_reset_device) released = std::exchange(slot->client, std::nullopt);
    return result;
}

// Once the library is initialized, all three texts are written even when the client is unknown or
// disconnected. The API and DLL versions do not depend on a client, so the caller gets them
// together with the error code.
std::int16_t read_detailed_version(std::int16_t client_id, char* api_out, char* dll_out, char* fw_out) {
    ensure_initialized();
    logging::debug(log_target,
                   "RP1210_ReadDetailedVersion(client_id={}, api_version_info={}, dll_version_info={}, "
                   "fw_version_info={})",
                   client_id, fmt::ptr(api_out), fmt::ptr(dll_out), fmt::ptr(fw_out));
    if (!is_initialized()) {
        log_error("RP1210_ReadDetailedVersion: DLL not initialized");
        return code::not_initialized;
    }
    std::int16_t result = code::success;
    std::string firmware;
    // Nothing returns early from here on: a missing client only sets the result, and the firmware
    // text stays empty.
    if (const auto slot = find_client(client_id); !slot) {
        log_error("RP1210_ReadDetailedVersion: Invalid client ID: {}", client_id);
        result = code::invalid_client;
    } else {
        std::lock_guard guard(slot->lock);
        if (!slot->client) {
            log_error("RP1210_ReadDetailedVersion: Client {} is disconnected", client_id);
            // A disconnected client is reported as invalid_client here, not as
            // client_disconnected.
            result = code::invalid_client;
        } else if (auto version = slot->client->protocol->firmware_version()) {
            firmware = firmware_text(*version);
        }
    }
    // Each buffer that is not null needs 17 bytes. An empty firmware text still writes its zero
    // byte.
    write_cut_text(api_out, api_version_text, version_text_max);
    write_cut_text(dll_out, dll_version_text, version_text_max);
    write_cut_text(fw_out, firmware, version_text_max);
    logging::info(log_target, level_commands, "RP1210_ReadDetailedVersion: Client {}, {}, {}, {}", client_id,
                  api_version_text, dll_version_text, firmware);
    return result;
}

std::int16_t get_hardware_status(std::int16_t client_id, char* info, std::int16_t info_size) {
    const auto slot = find_client(client_id);
    if (!slot) {
        log_error("RP1210_GetHardwareStatus: Invalid client ID: {}", client_id);
        return code::invalid_client;
    }
    std::lock_guard guard(slot->lock);
    if (!slot->client) {
        log_error("RP1210_GetHardwareStatus: Client {} is disconnected", client_id);
        return code::invalid_client;
    }
    // Nothing to write into is not an error, provided the client is connected.
    if (info_size < 1 || info == nullptr) {
        logging::info(log_target, level_commands, "RP1210_GetHardwareStatus: Client {}, [])", client_id);
        return code::success;
    }
    // With a size of 16 the caller gets the first 16 bytes; with 100 it gets 64, and the other 36
    // stay as they were.
    const std::size_t n = std::min(static_cast<std::size_t>(info_size), status_area_size);
    // Leaves zeros in the caller's buffer should status_bytes throw before the copy.
    std::memset(info, 0, n);
    // The client kind gets the full 64-byte area even when the caller offered less, so the cut is
    // made only in the copy.
    std::array<std::uint8_t, status_area_size> area{};
    slot->client->protocol->status_bytes(area);
    std::memcpy(info, area.data(), n);
    logging::info(log_target, level_commands, "RP1210_GetHardwareStatus: Client {}, [{}])", client_id,
                  HexBytes{area.data(), n});
    return code::success;
}

std::int16_t get_last_error_msg(std::int16_t error_code, std::int32_t* sub_error_code, char* description,
                                std::int16_t client_id) {
    logging::debug(log_target, "RP1210_GetLastErrorMsg(err_code={}, sub_error_code={}, msg={}, client_id={})",
                   error_code, fmt::ptr(sub_error_code), fmt::ptr(description), client_id);
    const auto slot = find_client(client_id);
    // A live client is required although the text depends on the error code alone.
    if (!slot || !is_connected(*slot)) return code::invalid_client;
    // There are no sub-codes to report, so -1 is written. This happens before the text lookup and
    // therefore also when that fails.
    if (sub_error_code != nullptr) *sub_error_code = -1;
    return copy_error_text(error_code, description);
}

// No id leads to success: a known one answers ioctl_not_supported, another one invalid_ioctl.
// Unlike a connect, it does not initialize the library but only checks that this has happened.
std::int16_t io_control(std::int16_t client_id, std::int32_t ioctl_id) {
    if (!is_initialized()) {
        log_error("RP1210_Ioctl: DLL not initialized");
        return code::not_initialized;
    }
    const auto slot = find_client(client_id);
    if (!slot || !is_connected(*slot)) {
        log_error("RP1210_Ioctl: Invalid or disconnected client ID: {}", client_id);
        return code::invalid_client;
    }
    // The cast turns negative ids into large values, which end in the default branch, as do 0 and
    // 3.
    switch (static_cast<std::uint32_t>(ioctl_id)) {
        case 1: case 2: case 4: case 5: case 6:
            logging::info(log_target, level_commands, "RP1210_Ioctl: Ioctl ID {} is not supported by this hardware.",
                          ioctl_id);
            return code::ioctl_not_supported;
        default:
            log_error("RP1210_Ioctl: Invalid Ioctl ID: {}", ioctl_id);
            return code::invalid_ioctl;
    }
}

}  // namespace
}  // namespace ostrel32

using namespace ostrel32;

extern "C" {

// The window handle is ignored. The answer is a client id from 1 to 127 or a code from 128 up.
std::int16_t OSTREL_CALL RP1210_ClientConnect(void* /*hwndClient*/, std::int16_t nDeviceID, char* fpchProtocol,
                                              std::int32_t lTxBufferSize, std::int32_t lRcvBufferSize,
                                              std::int16_t nIsAppPacketizingIncomingMsgs) {
    return guarded("RP1210_ClientConnect", [&] {
        return client_connect(nDeviceID, fpchProtocol, lTxBufferSize, lRcvBufferSize,
                              nIsAppPacketizingIncomingMsgs);
    });
}

// Disconnecting lets go of the client's hold on the library: the export gives the last
// reference back on its way out (platform/releasing_export.hpp).
std::int32_t OSTREL_CALL ostrel32_client_disconnect(std::int16_t nClientID) {
    // Declared before the guarded call, so it is destroyed last, after the body has finished with
    // the client.
    const platform::LastReferenceFrame frame;
    return guarded("RP1210_ClientDisconnect", [&] { return client_disconnect(nClientID); });
}

// The notification and blocking arguments have no effect.
std::int16_t OSTREL_CALL RP1210_SendMessage(std::int16_t nClientID, char* fpchClientMessage,
                                            std::int16_t nMessageSize, std::int16_t /*nNotifyStatusOnTx*/,
                                            std::int16_t /*nBlockOnSend*/) {
    return guarded("RP1210_SendMessage", [&] { return send_message(nClientID, fpchClientMessage, nMessageSize); });
}

std::int16_t OSTREL_CALL RP1210_ReadMessage(std::int16_t nClientID, char* fpchAPIMessage,
                                            std::int16_t nBufferSize, std::int16_t nBlockOnRead) {
    // Failures caught by the guard have to be negative as well, here -133 and -142, or the caller
    // would take them for byte counts.
    return guarded<std::int16_t>("RP1210_ReadMessage", -code::out_of_memory, -code::hardware_not_responding,
                                 [&] { return read_message(nClientID, fpchAPIMessage, nBufferSize, nBlockOnRead); });
}

// Command 0 disconnects the client, as RP1210_ClientDisconnect does.
std::int32_t OSTREL_CALL ostrel32_send_command(std::int16_t nCommandNumber, std::int16_t nClientID,
                                               char* fpchClientCommand, std::int16_t nMessageSize) {
    // Needed for command 0, but in place for every command, since the frame has to exist before
    // the number is looked at.
    const platform::LastReferenceFrame frame;
    return guarded("RP1210_SendCommand",
                   [&] { return send_command(nCommandNumber, nClientID, fpchClientCommand, nMessageSize); });
}

// Needs neither a client nor an initialized library. Each pointer is tested separately, so a
// caller may ask for some of the digits only.
void OSTREL_CALL RP1210_ReadVersion(char* fpchDLLMajorVersion, char* fpchDLLMinorVersion,
                                    char* fpchAPIMajorVersion, char* fpchAPIMinorVersion) {
    guarded("RP1210_ReadVersion", [&] {
        logging::debug(log_target,
                       "RP1210_ReadVersion(dll_major_version={}, dll_minor_version={}, api_major_version={}, "
                       "api_minor_version={})",
                       fmt::ptr(fpchDLLMajorVersion), fmt::ptr(fpchDLLMinorVersion),
                       fmt::ptr(fpchAPIMajorVersion), fmt::ptr(fpchAPIMinorVersion));
        // One character each, without a terminating zero.
        if (fpchDLLMajorVersion != nullptr) *fpchDLLMajorVersion = '6';
        if (fpchDLLMinorVersion != nullptr) *fpchDLLMinorVersion = '1';
        if (fpchAPIMajorVersion != nullptr) *fpchAPIMajorVersion = '4';
        if (fpchAPIMinorVersion != nullptr) *fpchAPIMinorVersion = '0';
        // The guard needs a value to return; this export has no result, so it is dropped.
        return code::success;
    });
}

std::int16_t OSTREL_CALL RP1210_ReadDetailedVersion(std::int16_t nClientID, char* fpchAPIVersionInfo,
                                                    char* fpchDLLVersionInfo, char* fpchFWVersionInfo) {
    return guarded("RP1210_ReadDetailedVersion", [&] {
        return read_detailed_version(nClientID, fpchAPIVersionInfo, fpchDLLVersionInfo, fpchFWVersionInfo);
    });
}

// The blocking argument is ignored: the status is read and answered within the call.
std::int16_t OSTREL_CALL RP1210_GetHardwareStatus(std::int16_t nClientID, char* fpchClientInfo,
                                                  std::int16_t nInfoSize, std::int16_t /*nBlockOnRequest*/) {
    return guarded("RP1210_GetHardwareStatus",
                   [&] { return get_hardware_status(nClientID, fpchClientInfo, nInfoSize); });
}

// Works without a client and without initialization, so a failed connect can be explained as well.
std::int16_t OSTREL_CALL RP1210_GetErrorMsg(std::int16_t ErrorCode, char* fpchDescription) {
    return guarded("RP1210_GetErrorMsg", [&] {
        logging::debug(log_target, "RP1210_GetErrorMsg(error_code={}, msg_ptr={})", ErrorCode,
                       fmt::ptr(fpchDescription));
        return copy_error_text(ErrorCode, fpchDescription);
    });
}

std::int16_t OSTREL_CALL RP1210_GetLastErrorMsg(std::int16_t ErrorCode, std::int32_t* SubErrorCode,
                                                char* fpchDescription, std::int16_t nClientID) {
    return guarded("RP1210_GetLastErrorMsg",
                   [&] { return get_last_error_msg(ErrorCode, SubErrorCode, fpchDescription, nClientID); });
}

// The input and output pointers are never touched.
std::int16_t OSTREL_CALL RP1210_Ioctl(std::int16_t nClientID, std::int32_t nIoctlID, void* /*pInput*/,
                                      void* /*pOutput*/) {
    return guarded("RP1210_Ioctl", [&] { return io_control(nClientID, nIoctlID); });
}

}  // extern "C"

// These two public names lead to the ostrel32_ functions above, which can let go of a client. The
// other exports carry their public name directly.
OST_RELEASING_EXPORT(RP1210_ClientDisconnect, ostrel32_client_disconnect, 4);
OST_RELEASING_EXPORT(RP1210_SendCommand, ostrel32_send_command, 16);
