/*
 * Builds, checks, compares and prints CAN messages, and widens the driver's 32-bit timestamps to
 * 64 bits. Received frames and loss marks share one message type; a loss mark is an otherwise
 * empty error frame whose overrun flags say that frames were lost. The payload length rule is
 * shared by the write check and the receive path, so both limit a classic frame to 8 bytes.
 */
#include "ostbus/can_message.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace ostbus {
namespace {

using Named = std::pair<std::uint32_t, std::string_view>;

// The table order is the order of the names in the text.
constexpr Named message_flag_names[] = {
    {CanMsgFlags::RTR, "RTR"},
    {CanMsgFlags::STD, "STD"},
    {CanMsgFlags::EXT, "EXT"},
    {CanMsgFlags::WAKEUP, "WAKEUP"},
    {CanMsgFlags::NERR, "NERR"},
    {CanMsgFlags::ERROR_FRAME, "ERROR_FRAME"},
    {CanMsgFlags::TXACK, "TXACK"},
    {CanMsgFlags::TXRQ, "TXRQ"},
    {CanMsgFlags::DELAY_MSG, "DELAY_MSG"},
    {CanMsgFlags::HW_OVERRUN, "HW_OVERRUN"},
    {CanMsgFlags::SW_OVERRUN, "SW_OVERRUN"},
    {CanMsgFlags::STUFF, "STUFF"},
    {CanMsgFlags::FORM, "FORM"},
    {CanMsgFlags::CRC, "CRC"},
    {CanMsgFlags::BIT0, "BIT0"},
    {CanMsgFlags::BIT1, "BIT1"},
    {CanMsgFlags::FDF, "FDF"},
    {CanMsgFlags::BRS, "BRS"},
    {CanMsgFlags::ESI, "ESI"},
    {CanMsgFlags::SINGLE_SHOT, "SINGLE_SHOT"},
    {CanMsgFlags::TXNACK, "TXNACK"},
    {CanMsgFlags::ABL, "ABL"},
    {CanMsgFlags::LOCAL_TXACK, "LOCAL_TXACK"},
    {CanMsgFlags::RESERVED_FOR_EXTENDING, "RESERVED_FOR_EXTENDING"},
};

constexpr Named open_flag_names[] = {
    {CanOpenFlags::EXCLUSIVE, "EXCLUSIVE"},
    {CanOpenFlags::REQUIRE_EXTENDED, "REQUIRE_EXTENDED"},
    {CanOpenFlags::ACCEPT_VIRTUAL, "ACCEPT_VIRTUAL"},
    {CanOpenFlags::OVERRIDE_EXCLUSIVE, "OVERRIDE_EXCLUSIVE"},
    {CanOpenFlags::REQUIRE_INIT_ACCESS, "REQUIRE_INIT_ACCESS"},
    {CanOpenFlags::NO_INIT_ACCESS, "NO_INIT_ACCESS"},
    {CanOpenFlags::ACCEPT_LARGE_DLC, "ACCEPT_LARGE_DLC"},
    {CanOpenFlags::CAN_FD, "CAN_FD"},
    {CanOpenFlags::CAN_FD_NONISO, "CAN_FD_NONISO"},
    {CanOpenFlags::INTERNAL_L, "INTERNAL_L"},
};

// Joins the names of the set flags with " | " and appends bits that no name covers as one
// hexadecimal number, so no bit is lost from the text.
template <std::size_t N>
std::string text_of(std::uint32_t bits, const Named (&names)[N]) {
    if (bits == 0) return "0x0";
    std::string out;
    std::uint32_t left = bits;
    for (const auto& [bit, name] : names) {
        // Requires the whole mask, so a name covering several bits would not appear for only some
        // of them.
        if ((bits & bit) != bit) continue;
        if (!out.empty()) out += " | ";
        out += name;
        left &= ~bit;
    }
    if (left != 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("0x{:x}", left);
    }
    return out;
}

}  // namespace

std::string flags_text(CanMsgFlags flags) { return text_of(flags.bits, message_flag_names); }
std::string flags_text(CanOpenFlags flags) { return text_of(flags.bits, open_flag_names); }

// The DLC counts bytes here, and a larger value is cut to the limit: a classic frame with DLC 12
// carries 8 bytes.
std::size_t payload_length(std::uint32_t dlc, CanMsgFlags flags) {
    const std::size_t limit = flags.any(CanMsgFlags::FDF) ? max_frame_data : 8;
    return std::min<std::size_t>(dlc, limit);
}

// Data longer than the payload is accepted; shorter data gives -1, obERR_PARAM, because a write
// would read past its end.
DriverStatus check_writable(const CanMessage& message) {
    if (message.data.size() < payload_length(message.dlc, message.flag)) return DriverStatus(-1);
    return DriverStatus(0);
}

CanMessage received_frame(std::uint32_t id, const std::uint8_t* data, std::uint32_t dlc, std::uint32_t flags,
                          std::uint64_t timestamp) {
    CanMessage m;
    m.id = id;
    // Set before the length is computed, since payload_length needs the FDF flag.
    m.flag = CanMsgFlags(flags & CanMsgFlags::RECEIVED_MASK);
    // Capped before narrowing to eight bits; a plain cast would turn 256 into 0.
    m.dlc = static_cast<std::uint8_t>(std::min<std::uint32_t>(dlc, 255));
    // Null data gives an empty payload but leaves the DLC as reported.
    const std::size_t n = data != nullptr ? payload_length(dlc, m.flag) : 0;
    m.data.assign(data, data + n);
    m.timestamp = timestamp;
    return m;
}

// Keeps only the overrun bits of `lost`; at least one must be set for is_loss_mark to recognise
// the result.
CanMessage loss_mark(std::uint32_t lost, std::uint64_t timestamp) {
    return CanMessage{0, {}, 0, CanMsgFlags(CanMsgFlags::ERROR_FRAME | (lost & overrun_flags)), timestamp};
}

// Any flag beyond the error and overrun bits makes it an ordinary frame. Timestamp and data are
// not examined.
bool is_loss_mark(const CanMessage& message) {
    const std::uint32_t rest = message.flag.bits & ~(CanMsgFlags::ERROR_FRAME | overrun_flags);
    return message.flag.any(CanMsgFlags::ERROR_FRAME) && message.flag.any(overrun_flags) && rest == 0 &&
           message.id == 0 && message.dlc == 0;
}

// Ignores the timestamp, so the same frame seen at two times compares equal.
bool same_frame(const CanMessage& a, const CanMessage& b) {
    return a.id == b.id && a.data == b.data && a.dlc == b.dlc && a.flag == b.flag;
}

std::string debug_string(const CanMessage& m) {
    return fmt::format("CanMessage {{ id: {}, data: [{}], dlc: {}, flag: {}, timestamp: {} }}", m.id,
                       fmt::join(m.data, ", "), m.dlc, m.flag, m.timestamp);
}

// Successive raw values must lie less than half the counter range apart, because a larger jump is
// read as a wrap. Calls must follow reading order, as each result depends on the state left by the
// previous ones.
std::uint64_t TimestampExtender::extend(std::uint32_t raw) {
    constexpr std::uint64_t span = std::uint64_t{1} << 32;
    constexpr std::uint32_t half = 0x80000000u;
    if (!started_) {
        started_ = true;
        last_ = raw;
        return raw;
    }
    // After 0xFFFFFFF0, a raw 0x10 is far lower, so the high part grows and the result is
    // 0x100000010. A late 0xFFFFFFF8 is then far higher than 0x10 and gets the previous high part,
    // leaving the reference alone.
    if (raw < last_ && last_ - raw >= half) {
        high_ += span;  // the counter wrapped
    } else if (raw > last_ && raw - last_ >= half) {
        // A frame stamped just before the last wrap, read after a later one.
        return high_ >= span ? (high_ - span) | raw : raw;
    } else if (raw < last_) {
        return high_ | raw;  // slightly out of order: no wrap, and the newest stays the reference
    }
    last_ = raw;
    return high_ | raw;
}

}  // namespace ostbus
