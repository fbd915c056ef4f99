/* Test control of the simulated driver library: not part of the driver's surface.
 *
 * The simulated hardware (interfaces, channels, buses) lives in memory shared by every
 * process of one object prefix (OSTREL_OBJECT_PREFIX). It is built on first use from the
 * JSON file named by OSTBUS_SIM_CONFIG, or from the built-in default:
 *   interface 0: "Simulated CAN interface", EAN 20-00000-01234-5, serial 12345,
 *                two channels on bus 0;
 *   interface 1: "Virtual CAN interface", EAN 0 (virtual), serial 0, card number 0,
 *                two channels on bus 1.
 *
 * Configuration (every field optional):
 * { "interfaces": [ { "description": "...", "ean": "20-00000-01234-5" or a number,
 *                     "serial": 12345, "card_number": 1, "channels": 2,
 *                     "clock_hz": 80000000, "firmware_version": 123,
 *                     "bus_type": 1, "segment_params": true, "fd": true,
 *                     "bus_param_limits": false | [25 int32],
 *                     "buses": [0, 0] } ],
 *   "buses": [ { "wire_timing": false, "bit_rate": 500000 } ] }
 * A virtual interface (EAN 0) ignores bit rates. With wire_timing a bus carries frames
 * no faster than their bit length at the writer's bit rate (bit_rate for virtual
 * channels) allows.
 *
 * As on an interface, a channel has one bit rate: the first handle that puts it on the
 * bus with init access (opened without obOPEN_NO_INIT_ACCESS) sets it, and while it (or
 * another handle with init access that joined it on the bus) is open, the bus parameters
 * other handles of that channel set (in any process) have no effect: they read back the
 * parameters in force, also before they are on the bus; opening the channel with
 * obOPEN_REQUIRE_INIT_ACCESS is refused with obERR_NO_ACCESS then. The driver has 256
 * handles for all processes together; then obOpenChannel answers obERR_NOHANDLES.
 *
 * Functions return 0 (or a count) on success and a negative driver status otherwise.
 */
#ifndef OSTBUS32_OBSIM_H
#define OSTBUS32_OBSIM_H

#include <stdint.h>

#include "ostbus32/ostbus32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operations, as named in injections and in the call log. */
typedef enum obsim_op {
    OBSIM_ANY_OP = -1,
    OBSIM_INITIALIZE_LIBRARY = 0,
    OBSIM_UNLOAD_LIBRARY,
    OBSIM_GET_NUMBER_OF_CHANNELS,
    OBSIM_ENUM_HARDWARE_EX,
    OBSIM_GET_CHANNEL_DATA,
    OBSIM_OPEN_CHANNEL,
    OBSIM_CLOSE,
    OBSIM_SET_BUS_PARAMS,
    OBSIM_SET_BUS_PARAMS_TQ,
    OBSIM_SET_BUS_PARAMS_FD_TQ,
    OBSIM_GET_BUS_PARAMS,
    OBSIM_GET_BUS_PARAMS_FD,
    OBSIM_SET_BUS_OUTPUT_CONTROL,
    OBSIM_IO_CTL,
    OBSIM_BUS_ON,
    OBSIM_BUS_OFF,
    OBSIM_READ_WAIT,
    OBSIM_READ,
    OBSIM_WRITE,
    OBSIM_WRITE_SYNC,
    OBSIM_READ_STATUS,
    OBSIM_GET_HANDLE_DATA,
    OBSIM_GET_ERROR_TEXT,
    OBSIM_GET_VERSION_EX,
    OBSIM_OP_COUNT
} obsim_op;

/* One logged call. `channel` is the world channel number the call concerned (-1 when
 * none), `args` its arguments in the order of the operation's parameters (pointers
 * left out; out-values are not logged), `status` what it returned. Reads that found
 * no frame are not logged. */
typedef struct obsim_call {
    uint64_t sequence;
    uint32_t pid;
    int32_t op;
    int32_t handle;
    int32_t channel;
    int32_t arg_count;
    int32_t status;
    int64_t args[8];
} obsim_call;

/* Replaces the whole simulated world (every handle of every process is dropped) with
 * the configuration text `json`, or with the default when it is null. */
OB_EXPORT int32_t obsim_reset(const char* json);
/* Plugs in one more interface ({"description": ..., ...} as above); returns its
 * interface number. Seen by the driver after the next obEnumHardwareEx. */
OB_EXPORT int32_t obsim_add_interface(const char* json);
/* Unplugs interface `index`: its open handles fail with obERR_NOCARD from now on. */
OB_EXPORT int32_t obsim_remove_interface(int32_t index);
/* The next `count` calls of `op` (OBSIM_ANY_OP: any) concerning world channel `channel`
 * (-1: any) with item or I/O function `item` (-1: any) return `status` without doing
 * anything else. */
OB_EXPORT int32_t obsim_inject(int32_t op, int32_t channel, int32_t item, int32_t status, int32_t count);
OB_EXPORT int32_t obsim_clear_injections(void);
/* Puts every handle of world channel `channel` off the bus (status bit bus-off). */
OB_EXPORT int32_t obsim_force_bus_off(int32_t channel);
/* Adds `offset_us` to the driver's clock (time stamps are its low 32 bits). */
OB_EXPORT int32_t obsim_set_clock_offset(int64_t offset_us);
/* Copies the oldest logged calls still kept (up to `max`) and returns their number. */
OB_EXPORT int32_t obsim_call_log(obsim_call* out, int32_t max);
OB_EXPORT int32_t obsim_clear_call_log(void);
/* Open handles in all processes (handles of processes that ended are reaped first). */
OB_EXPORT int32_t obsim_open_handle_count(void);

#ifdef __cplusplus
}
#endif

#endif
