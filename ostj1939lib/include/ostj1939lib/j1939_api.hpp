#pragma once
// The C interface of the J1939 stack: thirteen `j1939_` functions that ostrel32 exports
// next to the RP1210 functions. An application creates a channel on a CAN channel of
// the connected interfaces, optionally registers callbacks, opens the channel, claims
// addresses, writes messages and reads events (with j1939_read or through its
// callbacks), and closes and destroys the channel.
//
// Return codes: 0 success; -1 failure; -2 unknown handle, no matching CAN channel or
// bus, or wrong state; -3 invalid argument; -5 read time-out; -6 transmit buffer full;
// -7 an address could not be claimed (read); -8 the caller's buffer is too small (read);
// -9 receive error (read).

#include <cstddef>
#include <cstdint>

#include "ostj1939lib/j1939_types.hpp"

// The platform's standard calling convention for exported functions.
#if defined(_WIN32) && !defined(_WIN64)
#define J1939_CALL __stdcall
#else
#define J1939_CALL
#endif

extern "C" {

// The 8-byte header passed by value: pgn at 0, priority at 4, source at 5, destination
// at 6, one byte of padding.
typedef ostj1939lib::J1939Header J1939Header;

// The result of j1939_read (32 bytes).
typedef struct J1939ReadResult {
    std::int32_t status;
    J1939Header header;      // all zero when there is none
    std::uint64_t timestamp;  // microseconds; 0 when there is none
    std::uint32_t length;     // data bytes copied into the caller's buffer
} J1939ReadResult;

// The result of j1939_get_channel_option (8 bytes).
typedef struct J1939OptionResult {
    std::int32_t status;
    std::uint32_t value;  // 0 when status is not 0
} J1939OptionResult;

// error 0: a message; 1: a receive error (data null, length 0). `data` is valid only
// during the call.
typedef void (*J1939RxCallback)(std::int32_t handle, void* user, J1939Header header, std::uint64_t timestamp,
                                const std::uint8_t* data, std::uint32_t length, std::uint32_t error);
// failed 0: transmitted; 1: transmission failed.
typedef void (*J1939TxCallback)(std::int32_t handle, void* user, std::uint32_t tx_tag, J1939Header header,
                                std::uint64_t timestamp, std::uint32_t failed);
// claimed 1: the address is held; 0: it could not be claimed or was lost.
typedef void (*J1939AddressClaimCallback)(std::int32_t handle, void* user, std::uint8_t address,
                                          std::uint8_t claimed);

std::int32_t J1939_CALL j1939_create_channel(std::uint32_t channel, std::uint32_t reserved, std::uint32_t bitrate);
// Returns once the channel's callbacks have returned and no other will start (called from
// one of its own callbacks, it does not wait for that one), so `user` may then be freed.
std::int32_t J1939_CALL j1939_destroy_channel(std::int32_t handle);
std::int32_t J1939_CALL j1939_open_channel(std::int32_t handle);
std::int32_t J1939_CALL j1939_close_channel(std::int32_t handle);
std::int32_t J1939_CALL j1939_claim_address(std::int32_t handle, std::uint8_t address, std::uint64_t name);
std::int32_t J1939_CALL j1939_remove_address_claim(std::int32_t handle, std::uint8_t address);
// Refused (-1) once configured, and while any channel exists or is being created.
std::int32_t J1939_CALL j1939_configure_shared_address_table(void);
std::int32_t J1939_CALL j1939_register_callbacks(std::int32_t handle, void* user, J1939RxCallback rx,
                                                 J1939TxCallback tx, J1939AddressClaimCallback ac);
// Never waits behind an open or a close of the channel: with time-out 0 it answers at once.
J1939ReadResult J1939_CALL j1939_read(std::int32_t handle, std::uint8_t* buffer, std::uint32_t size,
                                      std::int32_t timeout_ms);
std::int32_t J1939_CALL j1939_write(std::int32_t handle, J1939Header header, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t tx_tag);
std::int32_t J1939_CALL j1939_set_channel_option(std::int32_t handle, std::uint32_t option, std::uint32_t value);
J1939OptionResult J1939_CALL j1939_get_channel_option(std::int32_t handle, std::uint32_t option);
std::int32_t J1939_CALL j1939_start_log(void);

}  // extern "C"

static_assert(sizeof(J1939Header) == 8);
static_assert(offsetof(J1939ReadResult, header) == 4);
static_assert(offsetof(J1939ReadResult, timestamp) == 16);
static_assert(offsetof(J1939ReadResult, length) == 24);
static_assert(sizeof(J1939ReadResult) == 32);
static_assert(sizeof(J1939OptionResult) == 8);
