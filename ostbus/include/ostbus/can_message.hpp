#pragma once
// CAN frames and their flag sets, as the CAN network system reads and writes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostbus/driver_status.hpp"

namespace ostbus {

// Flags of one frame.
struct CanMsgFlags {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t RTR = 0x1;
    static constexpr std::uint32_t STD = 0x2;
    static constexpr std::uint32_t EXT = 0x4;
    static constexpr std::uint32_t WAKEUP = 0x8;
    static constexpr std::uint32_t NERR = 0x10;
    static constexpr std::uint32_t ERROR_FRAME = 0x20;
    static constexpr std::uint32_t TXACK = 0x40;
    static constexpr std::uint32_t TXRQ = 0x80;
    static constexpr std::uint32_t DELAY_MSG = 0x100;
    static constexpr std::uint32_t HW_OVERRUN = 0x200;
    static constexpr std::uint32_t SW_OVERRUN = 0x400;
    static constexpr std::uint32_t STUFF = 0x800;
    static constexpr std::uint32_t FORM = 0x1000;
    static constexpr std::uint32_t CRC = 0x2000;
    static constexpr std::uint32_t BIT0 = 0x4000;
    static constexpr std::uint32_t BIT1 = 0x8000;
    static constexpr std::uint32_t FDF = 0x10000;
    static constexpr std::uint32_t BRS = 0x20000;
    static constexpr std::uint32_t ESI = 0x40000;
    static constexpr std::uint32_t SINGLE_SHOT = 0x1000000;
    static constexpr std::uint32_t TXNACK = 0x2000000;
    static constexpr std::uint32_t ABL = 0x4000000;
    static constexpr std::uint32_t LOCAL_TXACK = 0x10000000;
    static constexpr std::uint32_t RESERVED_FOR_EXTENDING = 0x80000000;
    // Every named bit: the mask applied to received flags.
    static constexpr std::uint32_t RECEIVED_MASK = 0x9707FFFF;

    constexpr CanMsgFlags() = default;
    constexpr explicit CanMsgFlags(std::uint32_t b) : bits(b) {}
    constexpr bool contains(std::uint32_t b) const { return (bits & b) == b; }
    constexpr bool any(std::uint32_t b) const { return (bits & b) != 0; }
    constexpr CanMsgFlags operator|(std::uint32_t b) const { return CanMsgFlags(bits | b); }
    friend constexpr bool operator==(CanMsgFlags, CanMsgFlags) = default;
};

// Flags for opening a channel.
struct CanOpenFlags {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t EXCLUSIVE = 0x8;
    static constexpr std::uint32_t REQUIRE_EXTENDED = 0x10;
    static constexpr std::uint32_t ACCEPT_VIRTUAL = 0x20;
    static constexpr std::uint32_t OVERRIDE_EXCLUSIVE = 0x40;
    static constexpr std::uint32_t REQUIRE_INIT_ACCESS = 0x80;
    static constexpr std::uint32_t NO_INIT_ACCESS = 0x100;
    static constexpr std::uint32_t ACCEPT_LARGE_DLC = 0x200;
    static constexpr std::uint32_t CAN_FD = 0x400;
    static constexpr std::uint32_t CAN_FD_NONISO = 0x800;
    static constexpr std::uint32_t INTERNAL_L = 0x1000;

    constexpr CanOpenFlags() = default;
    constexpr explicit CanOpenFlags(std::uint32_t b) : bits(b) {}
    constexpr bool contains(std::uint32_t b) const { return (bits & b) == b; }
    constexpr CanOpenFlags operator|(std::uint32_t b) const { return CanOpenFlags(bits | b); }
    friend constexpr bool operator==(CanOpenFlags, CanOpenFlags) = default;
};

// "EXT | TXACK", named flags in bit order, left-over bits as "0x..", "0x0" when empty.
std::string flags_text(CanMsgFlags flags);
std::string flags_text(CanOpenFlags flags);

// One CAN frame.
struct CanMessage {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t dlc = 0;  // length code as the driver reports or takes it
    CanMsgFlags flag;
    std::uint64_t timestamp = 0;  // microseconds

    friend bool operator==(const CanMessage&, const CanMessage&) = default;
};

inline constexpr std::size_t max_frame_data = 64;

// Data bytes a length code stands for: up to 8 for a classic frame (codes 9 to 15 still
// carry 8), the code itself up to 64 for an FD frame (FDF).
std::size_t payload_length(std::uint32_t dlc, CanMsgFlags flags);

// Whether a frame can be handed to the driver: it must carry at least the data bytes
// its length code asks for, so the driver is never made to read past them. obERR_PARAM
// (-1) otherwise.
DriverStatus check_writable(const CanMessage& message);

// A frame as the driver reported it: flags masked with RECEIVED_MASK, at most 8 data
// bytes for a classic frame whatever its length code, at most 64 for FD.
CanMessage received_frame(std::uint32_t id, const std::uint8_t* data, std::uint32_t dlc, std::uint32_t flags,
                          std::uint64_t timestamp);

// Frames lost before the one that carries either flag (the driver's receive queue or
// its hardware overflowed).
inline constexpr std::uint32_t overrun_flags = CanMsgFlags::HW_OVERRUN | CanMsgFlags::SW_OVERRUN;

// The mark that ends a batch of received frames when the driver lost frames after the
// last one it kept, so no frame carries that loss yet: no frame of its own, only the
// overrun flags (those of `lost`) and ERROR_FRAME, so that users who take frames and
// not losses drop it with the other non-frames.
CanMessage loss_mark(std::uint32_t lost, std::uint64_t timestamp);
bool is_loss_mark(const CanMessage& message);

// Frames equal in identifier, data, length code and flags (time stamps not compared).
bool same_frame(const CanMessage& a, const CanMessage& b);

// `CanMessage { id: 1, data: [1, 2], dlc: 2, flag: CanMsgFlags(EXT), timestamp: 5 }`.
std::string debug_string(const CanMessage& message);

// Widens the driver's 32-bit microsecond clock to 64 bits for one handle, so time stamps
// keep rising across the wrap of the counter every 2^32 microseconds (71.6 minutes).
// A value more than half the range below the newest one seen counts as a wrap; a value
// slightly below it (frames not quite in time order) does not.
class TimestampExtender {
public:
    std::uint64_t extend(std::uint32_t raw);

private:
    std::uint64_t high_ = 0;
    std::uint32_t last_ = 0;
    bool started_ = false;
};

}  // namespace ostbus

template <>
struct fmt::formatter<ostbus::CanMsgFlags> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ostbus::CanMsgFlags f, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("CanMsgFlags(" + ostbus::flags_text(f) + ")", ctx);
    }
};

template <>
struct fmt::formatter<ostbus::CanOpenFlags> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ostbus::CanOpenFlags f, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("CanOpenFlags(" + ostbus::flags_text(f) + ")", ctx);
    }
};

template <>
struct fmt::formatter<ostbus::CanMessage> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::CanMessage& m, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::debug_string(m), ctx);
    }
};
