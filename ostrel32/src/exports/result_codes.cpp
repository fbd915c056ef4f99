/*
 * Maps RP1210 codes to fixed English texts through one constant table sorted by code. error_texts
 * hands out the whole table as a view, and error_text finds a single entry by binary search. The
 * order of the entries is therefore a condition of the lookup, and it is checked while compiling.
 * Both functions return views into static storage, so callers neither free nor copy anything, and
 * concurrent calls need no lock.
 */
#include "exports/result_codes.hpp"

#include <algorithm>
#include <array>

namespace ostrel32 {
namespace {

// Static and complete from the start: the lookup never allocates and never changes.
constexpr std::array<ErrorText, 58> texts{{
    {128, "RP1210 DLL was not initialized."},
    {129, "The client identifier is not recognized as a valid connection handle."},
    {130, "Process already has a connection to the specified device."},
    {131, "RP1210 DLL has already reached maximum number of allowed connections."},
    {132, "Memory could not be de-allocated during the requested operation."},
    {133, "Memory could not be allocated for the requested operation."},
    {134, "The specified device ID is invalid."},
    {135, "Specified device is already in use and does not support multiple connections."},
    {136, "Specified protocol is invalid or unsupported."},
    {137, "The message transmit queue is already full."},
    {138, "The message transmit queue has become corrupt."},
    {139, "The message receive queue is full."},
    {140, "The message receive queue has become corrupt."},
    {141, "The message is too large to fit in the requested location."},
    {142, "The device hardware interface is no longer responding."},
    {143, "Command not supported by this version of the RP1210 DLL."},
    {144, "Command or associated parameters were invalid."},
    {145, "Message transmit notification code.  Check lParam for status."},
    {146, "The requested address could not be claimed."},
    {147, "Unknown how this was intended to be used - ERR_CANNOT_SET_PRIORITY"},
    {148, "Client connection was terminated while waiting on message processing."},
    {149, "Only one connection allowed to this device in the requested Mode."},
    {150, "Mode change is prohibited when multiple clients are connected to the device."},
    {151, "CAN packets can neither be sent or received due to hardware being BUS OFF."},
    {152, "Unable to request an address."},
    {153, "Address was lost to another node on the network."},
    {154, "No description found for specified error code."},
    {155, "Block not supported with current connection configuration."},
    {156, "Operation is not supported when multiple clients are connected to the device."},
    {157, "Client never issued a protect address."},
    {158, "Windows handle must be provided during connection to support notification."},
    {159, "The message was not transmitted."},
    {160, "No more handles are available to perform notification."},
    {161, "Maximum number of filters have been applied to the connection."},
    {162, "Hardware status change notification. RP1210_GetHardwareStatus for details."},
    {202, "RP1210.INI was not found in the Windows OS installation directory."},
    {204, "Required section header not found in RP1210.INI.  See RP1210B specification."},
    {205, "Required key identifier not found in RP1210.INI.  See RP1210B specification."},
    {206, "Invalid key value in RP1210.INI.  See RP1210B specification."},
    {207, "Device defined in RP1210.INI is not supported by the RP1210.DLL."},
    {208, "The Port parameter provided was not valid."},
    {220, "Detected Operating System version is not supported by installed RP1210.DLL."},
    {222, "Command queue is full.  Last command issued was dropped."},
    {224, "Specified CAN baudrate is not supported on this device."},
    {225, "The Broadcast address (0xFF) can not be claimed as a source address."},
    {226, "The maximum number of protected address has been exceeded."},
    {227, "The protected address release failed to free resources"},
    {230, "The COMM device is already in use."},
    {441, "A data link conflict has been detected."},
    {453, "The adapter is failing to respond."},
    {454, "A client is already using the CAN device with a different baudrate"},
    {455, "Multiple connections to the device are being blocked by another client."},
    {456, "A client is already using the J1708 device with a different baudrate."},
    {457, "A client is already using the J1939 device with a different baudrate."},
    {458, "A client is already using the ISO15765 device with a different baudrate."},
    {600, "The Ioctl ID is invalid."},
    {601, "NULL pointer supplied where a valid pointer is required."},
    {602, "This Ioctl operation is not supported by the hardware."},
}};

// An entry added out of order stops the build here instead of making the binary search miss codes.
// The array size has to grow with the table too: a size that is too large leaves trailing entries
// with code 0, which also fails this check. Two neighbours with the same code would pass, and the
// lookup would then find the first of them.
static_assert(std::is_sorted(texts.begin(), texts.end(),
                             [](const ErrorText& a, const ErrorText& b) { return a.code < b.code; }));

}  // namespace

// The view covers static data and stays valid for as long as the library is loaded.
std::span<const ErrorText> error_texts() { return texts; }

// Takes codes as the positive numbers of the table. A negated code, as RP1210_ReadMessage answers
// it, has no text: -136 sorts before the first entry and gives nothing. A text longer than 79
// bytes would be found here, yet the exports refuse to hand it out, so new texts should stay
// within that length.
std::optional<std::string_view> error_text(std::int32_t code) {
    // Finds the first entry whose code is not below the one asked for.
    const auto it = std::lower_bound(texts.begin(), texts.end(), code,
                                     [](const ErrorText& entry, std::int32_t c) { return entry.code < c; });
    // The search also stops at a neighbour when the code is absent: 203 lands on 204 and is turned
    // away by the comparison, while 700 runs past the end. The end test has to come first, because
    // the end iterator must not be dereferenced.
    if (it == texts.end() || it->code != code) return std::nullopt;
    return it->text;
}

}  // namespace ostrel32
