/* The C interface of the J1939 stack: thirteen `j1939_` functions that ostrel32 exports
 * next to the RP1210 functions. An application creates a channel on a CAN channel of
 * the connected interfaces, optionally registers callbacks, opens the channel, claims
 * addresses, writes messages and reads events (with j1939_read or through its
 * callbacks), and closes and destroys the channel.
 *
 * This header is all a caller needs, from C (C99 or later) as from C++: the records,
 * the callback types, the option numbers, the return codes and the functions. The stack
 * itself uses the same records and numbers. */
#ifndef OSTJ1939LIB_J1939_API_HPP
#define OSTJ1939LIB_J1939_API_HPP

#include <stddef.h>
#include <stdint.h>

/* The platform's standard calling convention for exported functions. */
#if defined(_WIN32) && !defined(_WIN64)
#define J1939_CALL __stdcall
#else
#define J1939_CALL
#endif

/* Return codes. Each function's comment below says which of them it answers. */
enum J1939ReturnCode {
    J1939_RC_OK = 0,
    J1939_RC_FAILURE = -1,
    J1939_RC_WRONG_STATE = -2,      /* unknown handle, no matching CAN channel or bus, or a state
                                       the call is not made for (see each function) */
    J1939_RC_INVALID_ARGUMENT = -3,
    J1939_RC_TIMEOUT = -5,          /* j1939_read: nothing arrived in time */
    J1939_RC_BUFFER_FULL = -6,      /* j1939_write: the transmit buffer is full */
    J1939_RC_CANNOT_CLAIM = -7,     /* j1939_read: an address could not be claimed or was lost */
    J1939_RC_BUFFER_TOO_SMALL = -8, /* j1939_read: the message did not fit the caller's buffer */
    J1939_RC_RECEIVE_ERROR = -9     /* j1939_read: a receive error */
};

/* Channel options of j1939_set_channel_option and j1939_get_channel_option, with their
 * values and defaults. */
enum J1939ChannelOption {
    J1939_OPTION_TX_ECHO = 0,             /* 0 or 1 (1) */
    J1939_OPTION_TP_PASSTHROUGH = 1,      /* 0 or 1 (0); changed only while the channel is not open */
    J1939_OPTION_TP_INTERPACKET_TIME = 2, /* ms between the packets of a broadcast, 0..200 (50) */
    J1939_OPTION_TP_MAX_PACKETS_RTS = 3,  /* packets per CTS offered in an RTS, 1..255 (255) */
    J1939_OPTION_TP_MAX_PACKETS_CTS = 4,  /* most packets granted per CTS, 1..255 (255) */
    J1939_OPTION_TP_T1 = 5,               /* time-outs in ms, 0..20000 (750, 1250, 1250, 1050) */
    J1939_OPTION_TP_T2 = 6,
    J1939_OPTION_TP_T3 = 7,
    J1939_OPTION_TP_T4 = 8
};

/* In C++ the records start zeroed. */
#ifdef __cplusplus
#define J1939_ZEROED = 0
#else
#define J1939_ZEROED
#endif

/* The addressing of one message (8 bytes, passed by value): pgn at 0, priority at 4,
 * source at 5, destination at 6, one byte of padding. */
typedef struct J1939Header {
    uint32_t pgn J1939_ZEROED;
    uint8_t priority J1939_ZEROED;
    uint8_t source_address J1939_ZEROED;
    uint8_t destination_address J1939_ZEROED;
    uint8_t padding J1939_ZEROED;
} J1939Header;

/* The result of j1939_read (32 bytes). */
typedef struct J1939ReadResult {
    int32_t status;
    J1939Header header; /* of the message or of the failed frame; all zero when there is none */
    uint64_t timestamp; /* microseconds; 0 when there is none */
    uint32_t length;    /* data bytes copied into the caller's buffer */
} J1939ReadResult;

/* The result of j1939_get_channel_option (8 bytes). */
typedef struct J1939OptionResult {
    int32_t status;
    uint32_t value; /* 0 when status is not 0 */
} J1939OptionResult;

#undef J1939_ZEROED

/* error 0: a message; 1: a receive error (data null, length 0), also where frames or
 * events were lost (header and time stamp 0), once for each loss, in its place among the
 * messages. `data` is valid only during the call. */
typedef void (*J1939RxCallback)(int32_t handle, void* user, J1939Header header, uint64_t timestamp,
                                const uint8_t* data, uint32_t length, uint32_t error);
/* failed 0: transmitted; 1: transmission failed. */
typedef void (*J1939TxCallback)(int32_t handle, void* user, uint32_t tx_tag, J1939Header header,
                                uint64_t timestamp, uint32_t failed);
/* claimed 1: the address is held; 0: it could not be claimed or was lost. */
typedef void (*J1939AddressClaimCallback)(int32_t handle, void* user, uint8_t address, uint8_t claimed);

#ifdef __cplusplus
/* The records keep their C layout and are passed as C passes them; in C++ they only start
 * zeroed. */
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
#endif

/* The new handle (positive); -3 a bit rate the driver cannot run (outside 1000 to
 * 1000000 bit/s); -2 no CAN channel with that number, or the bus cannot be found or made
 * at that bit rate; -1 any other failure (the device did not become ready, as many
 * channels exist as can be open at once). `reserved` is not used. */
int32_t J1939_CALL j1939_create_channel(uint32_t channel, uint32_t reserved, uint32_t bitrate);
/* 0; -1 closing failed (the channel is gone anyway); -2 unknown handle. No callback of
 * the channel starts once it is called; it returns once the running one has returned, so
 * `user` may then be freed. Called from one of the channel's own callbacks, it does not
 * wait for that one; called from a callback of a channel whose own destroy or close is
 * waiting for this channel's callback, it does not wait either, and that callback may
 * still be finishing when it returns. The same holds for j1939_close_channel. */
int32_t J1939_CALL j1939_destroy_channel(int32_t handle);
/* 0; -1 the open failed, also when the channel is already open; -2 unknown handle. */
int32_t J1939_CALL j1939_open_channel(int32_t handle);
/* 0, also when the channel is not open; -1 closing failed; -2 unknown handle. */
int32_t J1939_CALL j1939_close_channel(int32_t handle);
/* 0; -1 any failure, also on a channel that is not open; -2 unknown handle. */
int32_t J1939_CALL j1939_claim_address(int32_t handle, uint8_t address, uint64_t name);
/* 0; -1 any failure; -2 unknown handle. */
int32_t J1939_CALL j1939_remove_address_claim(int32_t handle, uint8_t address);
/* 0; -1 once configured, and while any channel exists or is being created. */
int32_t J1939_CALL j1939_configure_shared_address_table(void);
/* 0; -2 unknown handle, or the channel is open. Null pointers are allowed; the callbacks
 * take effect at the next open. */
int32_t J1939_CALL j1939_register_callbacks(int32_t handle, void* user, J1939RxCallback rx, J1939TxCallback tx,
                                            J1939AddressClaimCallback ac);
/* status 0 with a message; -5 nothing in time (timeout_ms negative: no limit); -1 the
 * channel was closed; -7 an address could not be claimed; -8 the message did not fit
 * `buffer`; -9 a receive error (with its header and time stamp), also where frames were
 * lost (the driver dropped them) or events were (nobody read them), once for each loss,
 * with header and time stamp 0; -3 invalid argument (a null buffer with a message
 * waiting: the message stays); -2
 * unknown handle, or the channel is not open for reading (never opened, or opened with
 * callbacks). Never waits behind an open or a close of the channel: with time-out 0 it
 * answers at once. */
J1939ReadResult J1939_CALL j1939_read(int32_t handle, uint8_t* buffer, uint32_t size, int32_t timeout_ms);
/* 0; -3 invalid argument or a header the bus cannot carry (priority above 7, a PGN of
 * more than 18 bits or a PDU1 PGN with its low byte set, source 0xFF, a long message from
 * a source the channel has not claimed); -2 unknown handle, the channel is not open, or
 * a long message while the channel holds no address; -6 the
 * transmit buffer is full; -1 any other failure. tx_tag 0: no transmit event follows. */
int32_t J1939_CALL j1939_write(int32_t handle, J1939Header header, const uint8_t* data, int32_t length,
                               uint32_t tx_tag);
/* 0; -3 invalid option or value; -2 unknown handle or wrong state; -1 other failure. */
int32_t J1939_CALL j1939_set_channel_option(int32_t handle, uint32_t option, uint32_t value);
/* status 0 with the value; -3, -2 or -1 as for j1939_set_channel_option, with value 0. */
J1939OptionResult J1939_CALL j1939_get_channel_option(int32_t handle, uint32_t option);
/* 0; -1 the log file cannot be made, or a logger is already installed. */
int32_t J1939_CALL j1939_start_log(void);

#ifdef __cplusplus
}  /* extern "C" */
#ifdef __clang__
#pragma clang diagnostic pop
#endif

inline bool operator==(const J1939Header& a, const J1939Header& b) {
    return a.pgn == b.pgn && a.priority == b.priority && a.source_address == b.source_address &&
           a.destination_address == b.destination_address;
}
#endif

/* The layout is binding. */
#if defined(__cplusplus)
#define J1939_LAYOUT_CHECK(name, condition) static_assert(condition, #condition)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define J1939_LAYOUT_CHECK(name, condition) _Static_assert(condition, #condition)
#else
#define J1939_LAYOUT_CHECK(name, condition) typedef char j1939_layout_##name[(condition) ? 1 : -1]
#endif
J1939_LAYOUT_CHECK(header_size, sizeof(J1939Header) == 8);
J1939_LAYOUT_CHECK(read_header, offsetof(J1939ReadResult, header) == 4);
J1939_LAYOUT_CHECK(read_timestamp, offsetof(J1939ReadResult, timestamp) == 16);
J1939_LAYOUT_CHECK(read_length, offsetof(J1939ReadResult, length) == 24);
J1939_LAYOUT_CHECK(read_size, sizeof(J1939ReadResult) == 32);
J1939_LAYOUT_CHECK(option_size, sizeof(J1939OptionResult) == 8);
#undef J1939_LAYOUT_CHECK

#endif
