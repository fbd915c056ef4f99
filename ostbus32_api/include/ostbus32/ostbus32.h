/* The CAN driver library ostbus32: the operations the rest of the system calls.
 *
 * Every operation returns a status: obOK (0) or a negative obERR_ value. Channels are
 * numbered 0 to count-1 in the order of the last enumeration; an open channel is a
 * non-negative handle, valid in the process that opened it.
 *
 * On 32-bit Windows the operations use the stdcall convention and are exported with
 * undecorated names.
 */
#ifndef OSTBUS32_OSTBUS32_H
#define OSTBUS32_OSTBUS32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define OB_API __stdcall
#else
#define OB_API
#endif

#if defined(_WIN32)
#define OB_EXPORT
#else
#define OB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t obStatus;
typedef int32_t obHandle;

/* Status values. */
enum {
    obOK = 0,
    obERR_PARAM = -1,
    obERR_NOMSG = -2,
    obERR_NOTFOUND = -3,
    obERR_NOMEM = -4,
    obERR_NOCHANNELS = -5,
    obERR_INTERRUPTED = -6,
    obERR_TIMEOUT = -7,
    obERR_NOTINITIALIZED = -8,
    obERR_NOHANDLES = -9,
    obERR_INVHANDLE = -10,
    obERR_INIFILE = -11,
    obERR_DRIVER = -12,
    obERR_TXBUFOFL = -13,
    obERR_RESERVED_1 = -14,
    obERR_HARDWARE = -15,
    obERR_DYNALOAD = -16,
    obERR_DYNALIB = -17,
    obERR_DYNAINIT = -18,
    obERR_NOT_SUPPORTED = -19,
    obERR_RESERVED_5 = -20,
    obERR_RESERVED_6 = -21,
    obERR_RESERVED_2 = -22,
    obERR_DRIVERLOAD = -23,
    obERR_DRIVERFAILED = -24,
    obERR_NOCONFIGMGR = -25,
    obERR_NOCARD = -26,
    obERR_RESERVED_7 = -27,
    obERR_REGISTRY = -28,
    obERR_LICENSE = -29,
    obERR_INTERNAL = -30,
    obERR_NO_ACCESS = -31,
    obERR_NOT_IMPLEMENTED = -32,
    obERR_DEVICE_FILE = -33,
    obERR_HOST_FILE = -34,
    obERR_DISK = -35,
    obERR_CRC = -36,
    obERR_CONFIG = -37,
    obERR_STORAGE_FAIL = -38,
    obERR_PROGRAM_FAIL = -39,
    obERR_PROGRAM_WRONG_VERSION = -40,
    obERR_PROGRAM_CONTAINER_VERSION = -41,
    obERR_PROGRAM_CONTAINER_FORMAT = -42,
    obERR_BUFFER_TOO_SMALL = -43,
    obERR_IO_WRONG_PIN_TYPE = -44,
    obERR_IO_NOT_CONFIRMED = -45,
    obERR_IO_CONFIG_CHANGED = -46,
    obERR_IO_PENDING = -47,
    obERR_IO_NO_VALID_CONFIG = -48,
    obERR__RESERVED = -49
};

/* Frame flags (obWrite, obRead, obReadWait). */
#define obMSG_RTR 0x1u
#define obMSG_STD 0x2u
#define obMSG_EXT 0x4u
#define obMSG_WAKEUP 0x8u
#define obMSG_NERR 0x10u
#define obMSG_ERROR_FRAME 0x20u
#define obMSG_TXACK 0x40u
#define obMSG_TXRQ 0x80u
#define obMSG_DELAY_MSG 0x100u
#define obMSG_HW_OVERRUN 0x200u
#define obMSG_SW_OVERRUN 0x400u
#define obMSG_STUFF 0x800u
#define obMSG_FORM 0x1000u
#define obMSG_CRC 0x2000u
#define obMSG_BIT0 0x4000u
#define obMSG_BIT1 0x8000u
#define obMSG_FDF 0x10000u
#define obMSG_BRS 0x20000u
#define obMSG_ESI 0x40000u
#define obMSG_SINGLE_SHOT 0x1000000u
#define obMSG_TXNACK 0x2000000u
#define obMSG_ABL 0x4000000u
#define obMSG_LOCAL_TXACK 0x10000000u
#define obMSG_RESERVED_FOR_EXTENDING 0x80000000u

/* Open flags (obOpenChannel). */
#define obOPEN_EXCLUSIVE 0x8
#define obOPEN_REQUIRE_EXTENDED 0x10
#define obOPEN_ACCEPT_VIRTUAL 0x20
#define obOPEN_OVERRIDE_EXCLUSIVE 0x40
#define obOPEN_REQUIRE_INIT_ACCESS 0x80
#define obOPEN_NO_INIT_ACCESS 0x100
#define obOPEN_ACCEPT_LARGE_DLC 0x200
#define obOPEN_CAN_FD 0x400
#define obOPEN_CAN_FD_NONISO 0x800
#define obOPEN_INTERNAL_L 0x1000

/* Channel data items (obGetChannelData). */
#define obCHANNELDATA_CARD_NUMBER 5          /* uint32 */
#define obCHANNELDATA_CHAN_NO_ON_CARD 6      /* uint32 */
#define obCHANNELDATA_CARD_SERIAL_NO 7       /* uint64 */
#define obCHANNELDATA_CARD_UPC_NO 11         /* uint64, EAN as binary-coded decimal */
#define obCHANNELDATA_DEVDESCR_ASCII 26      /* text, NUL-terminated */
#define obCHANNELDATA_BUS_PARAM_LIMITS 45    /* obBusParamLimits */
#define obCHANNELDATA_CLOCK_INFO 46          /* five int32: frequency = [1] / [2] x 10^[3] Hz */

/* Handle data items (obGetHandleData). */
#define obHANDLEDATA_CAPABILITIES 1          /* uint32; bit 0: obSetBusParams takes segments */
#define obHANDLEDATA_FIRMWARE_VERSION 9      /* uint64 */
#define obHANDLEDATA_BUS_TYPE 30             /* uint32, 1 to 4 */
#define obHANDLEDATA_CLOCK_INFO 46           /* as obCHANNELDATA_CLOCK_INFO */

#define obCAP_SEGMENT_PARAMS 0x1u

/* I/O control functions (obIoCtl). */
#define obIOCTL_GET_EVENTHANDLE 14           /* out: the receive event, a native handle */
#define obIOCTL_SET_TIMER_SCALE 6            /* uint32: time-stamp unit in microseconds */
#define obIOCTL_SET_TXACK 7                  /* uint32: transmit acknowledgements on/off */
#define obIOCTL_SET_LOCAL_TXACK 46           /* uint32: mark copies from this channel */
#define obIOCTL_SET_LOCAL_TXECHO 32          /* uint32: receive frames of other handles of this channel */

/* Output control (obSetBusOutputControl). */
#define obDRIVER_SILENT 1
#define obDRIVER_NORMAL 4

/* Bus status bits (obReadStatus). */
#define obSTAT_ERROR_PASSIVE 0x1u
#define obSTAT_BUS_OFF 0x2u
#define obSTAT_ERROR_WARNING 0x4u
#define obSTAT_ERROR_ACTIVE 0x8u
#define obSTAT_TX_PENDING 0x10u
#define obSTAT_RX_PENDING 0x20u
#define obSTAT_TXERR 0x80u
#define obSTAT_RXERR 0x100u
#define obSTAT_HW_OVERRUN 0x200u
#define obSTAT_SW_OVERRUN 0x400u

/* Version items (obGetVersionEx). */
#define obVERSION_DRIVER 1

/* One phase of bus timing in time quanta; passed by value. */
typedef struct obBusParamsTq {
    int32_t tq;
    int32_t phase1;
    int32_t phase2;
    int32_t sjw;
    int32_t prop;
    int32_t prescaler;
} obBusParamsTq;

/* Channel data item 45 (100 bytes). */
typedef struct obBusParamLimits {
    int32_t version;
    obBusParamsTq arbitration_min;
    obBusParamsTq arbitration_max;
    obBusParamsTq data_min;
    obBusParamsTq data_max;
} obBusParamLimits;

OB_EXPORT void OB_API obInitializeLibrary(void);
OB_EXPORT obStatus OB_API obUnloadLibrary(void);
OB_EXPORT obStatus OB_API obGetNumberOfChannels(int32_t* count);
OB_EXPORT obStatus OB_API obEnumHardwareEx(int32_t* count);
OB_EXPORT obStatus OB_API obGetChannelData(int32_t channel, int32_t item, void* buffer, uint32_t size);
OB_EXPORT obHandle OB_API obOpenChannel(int32_t channel, int32_t flags);
OB_EXPORT obStatus OB_API obClose(obHandle handle);
OB_EXPORT obStatus OB_API obSetBusParams(obHandle handle, int32_t bit_rate, uint32_t tseg1, uint32_t tseg2,
                                         uint32_t sjw, uint32_t samples, uint32_t sync_mode);
OB_EXPORT obStatus OB_API obSetBusParamsTq(obHandle handle, obBusParamsTq nominal);
OB_EXPORT obStatus OB_API obSetBusParamsFdTq(obHandle handle, obBusParamsTq nominal, obBusParamsTq data);
OB_EXPORT obStatus OB_API obGetBusParams(obHandle handle, int32_t* bit_rate, uint32_t* tseg1, uint32_t* tseg2,
                                         uint32_t* sjw, uint32_t* samples, uint32_t* sync_mode);
OB_EXPORT obStatus OB_API obGetBusParamsFd(obHandle handle, int32_t* bit_rate, uint32_t* tseg1, uint32_t* tseg2,
                                           uint32_t* sjw);
OB_EXPORT obStatus OB_API obSetBusOutputControl(obHandle handle, uint32_t driver_type);
OB_EXPORT obStatus OB_API obIoCtl(obHandle handle, uint32_t function, void* buffer, uint32_t size);
OB_EXPORT obStatus OB_API obBusOn(obHandle handle);
OB_EXPORT obStatus OB_API obBusOff(obHandle handle);
/* data: a 64-byte buffer; time in the unit set by obIOCTL_SET_TIMER_SCALE (1 ms by default). */
OB_EXPORT obStatus OB_API obReadWait(obHandle handle, uint32_t* id, void* data, uint32_t* dlc, uint32_t* flags,
                                     uint32_t* time, uint32_t timeout_ms);
OB_EXPORT obStatus OB_API obRead(obHandle handle, uint32_t* id, void* data, uint32_t* dlc, uint32_t* flags,
                                 uint32_t* time);
/* data may be null when dlc is 0. */
OB_EXPORT obStatus OB_API obWrite(obHandle handle, uint32_t id, const void* data, uint32_t dlc, uint32_t flags);
OB_EXPORT obStatus OB_API obWriteSync(obHandle handle, uint32_t timeout_ms);
OB_EXPORT obStatus OB_API obReadStatus(obHandle handle, uint32_t* flags);
OB_EXPORT obStatus OB_API obGetHandleData(obHandle handle, int32_t item, void* buffer, uint32_t size);
OB_EXPORT obStatus OB_API obGetErrorText(obStatus status, char* buffer, uint32_t size);
/* Item 1: the driver version, bits 15-8 major, 7-0 minor; 0 for an unknown item. */
OB_EXPORT uint32_t OB_API obGetVersionEx(uint32_t item);

#ifdef __cplusplus
}
#endif

#endif
