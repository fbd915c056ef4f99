#pragma once
// RP1210 result codes and their fixed English texts.
//
// 0 is success, 1 to 127 are client ids, every error code is 128 or more.
// RP1210_ReadMessage answers its error codes negated.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel32 {

// The codes that the library answers itself; the others exist for their texts only.
namespace code {
inline constexpr std::int16_t success = 0;
inline constexpr std::int16_t not_initialized = 128;
inline constexpr std::int16_t invalid_client = 129;
inline constexpr std::int16_t too_many_clients = 131;
inline constexpr std::int16_t out_of_memory = 133;
inline constexpr std::int16_t invalid_device = 134;
inline constexpr std::int16_t invalid_protocol = 136;
inline constexpr std::int16_t tx_queue_full = 137;
inline constexpr std::int16_t tx_queue_corrupt = 138;
inline constexpr std::int16_t rx_queue_full = 139;
inline constexpr std::int16_t rx_queue_corrupt = 140;
inline constexpr std::int16_t message_too_large = 141;
inline constexpr std::int16_t hardware_not_responding = 142;
inline constexpr std::int16_t command_not_supported = 143;
inline constexpr std::int16_t invalid_command = 144;
inline constexpr std::int16_t address_claim_failed = 146;
inline constexpr std::int16_t client_disconnected = 148;
inline constexpr std::int16_t bus_off = 151;
inline constexpr std::int16_t address_lost = 153;
inline constexpr std::int16_t no_error_text = 154;
inline constexpr std::int16_t multiple_clients = 156;
inline constexpr std::int16_t message_not_sent = 159;
inline constexpr std::int16_t address_release_failed = 227;
inline constexpr std::int16_t invalid_ioctl = 600;
inline constexpr std::int16_t ioctl_not_supported = 602;
}  // namespace code

struct ErrorText {
    std::int32_t code;
    std::string_view text;
};

// Every code that has a text, in ascending order.
std::span<const ErrorText> error_texts();

// The text of `code`, or nothing for a code without one.
std::optional<std::string_view> error_text(std::int32_t code);

}  // namespace ostrel32
