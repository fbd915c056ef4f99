#pragma once
// Numbered frames on the simulated driver, to see whether a reader is told of every frame
// the driver dropped, in its place: a node that writes numbered frames, and the tally of
// what one reader saw of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "test_support/wait.hpp"

namespace ost_test {

// The identifier of the numbered frames: J1939 reads it as PGN 0xFF00 from source 0x20.
inline constexpr std::uint32_t numbered_frame_id = 0x18FF0020;

inline std::uint32_t big_endian_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A node on one driver channel, at 250 kbit/s unless told otherwise, that writes numbered
// frames and reads what others send.
class NumberedPeer {
public:
    explicit NumberedPeer(std::int32_t channel, std::int32_t bit_rate = 250000) {
        handle_ = obOpenChannel(channel, obOPEN_ACCEPT_VIRTUAL);
        EXPECT_GE(handle_, 0);
        EXPECT_EQ(obSetBusParams(handle_, bit_rate, 13, 2, 1, 1, 0), obOK);
        EXPECT_EQ(obBusOn(handle_), obOK);
    }
    ~NumberedPeer() { obClose(handle_); }
    NumberedPeer(const NumberedPeer&) = delete;
    NumberedPeer& operator=(const NumberedPeer&) = delete;

    // The driver's channel of the interface with serial number `serial`, if there is one.
    static std::optional<std::int32_t> channel_with_serial(std::uint64_t serial) {
        std::int32_t count = 0;
        EXPECT_EQ(obEnumHardwareEx(&count), obOK);
        for (std::int32_t channel = 0; channel < count; ++channel) {
            std::uint64_t found = 0;
            if (obGetChannelData(channel, obCHANNELDATA_CARD_SERIAL_NO, &found, sizeof found) == obOK &&
                found == serial) {
                return channel;
            }
        }
        return std::nullopt;
    }

    // The frame numbered `sequence` (the number in its first 4 data bytes, high byte first).
    void write_numbered(std::uint32_t sequence) {
        std::uint8_t data[8] = {};
        for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
        obStatus status = obOK;
        while ((status = obWrite(handle_, numbered_frame_id, data, 8, obMSG_EXT)) == obERR_TXBUFOFL) {
            std::this_thread::yield();
        }
        EXPECT_EQ(status, obOK);
    }

    // Whether every frame written has left this node's transmit queue, delivered.
    bool all_sent() const {
        std::uint32_t status = 0;
        return obReadStatus(handle_, &status) == obOK && (status & obSTAT_TX_PENDING) == 0;
    }

    // The frames received so far with identifier `id`: the number in their first 4 bytes.
    // What is read meanwhile of other identifiers is kept for them.
    const std::vector<std::uint32_t>& numbers_of(std::uint32_t id) {
        while (read_one(0)) {
        }
        return received_[id];
    }

    // Waits up to `timeout_ms` for a frame, then reads every frame there is.
    void wait_and_read(std::uint32_t timeout_ms) {
        if (!read_one(timeout_ms)) return;
        while (read_one(0)) {
        }
    }

    // The driver handle, for a node that answers frames itself.
    obHandle handle() const { return handle_; }

private:
    // Reads one frame, waiting up to `timeout_ms` (0: not at all), and keeps its number.
    bool read_one(std::uint32_t timeout_ms) {
        std::uint32_t got_id = 0, dlc = 0, flags = 0, time = 0;
        std::uint8_t data[64] = {};
        const obStatus status = timeout_ms == 0 ? obRead(handle_, &got_id, data, &dlc, &flags, &time)
                                                : obReadWait(handle_, &got_id, data, &dlc, &flags, &time, timeout_ms);
        if (status != obOK) return false;
        if ((flags & (obMSG_TXACK | obMSG_ERROR_FRAME)) == 0 && dlc >= 4) {
            received_[got_id].push_back(big_endian_u32(data));
        }
        return true;
    }

    obHandle handle_ = -1;
    std::map<std::uint32_t, std::vector<std::uint32_t>> received_;
};

// Writes the frames numbered 0 to `before` - 1, then holds every reader of the driver (for
// a while the driver hands them nothing, whichever kind of read they are in) while the
// next `flood` frames reach their driver queues and overflow them. Answers the number of
// the next frame. The driver marks the loss on the next frame it keeps.
inline std::uint32_t flood_held_readers(NumberedPeer& peer, std::uint32_t before, std::uint32_t flood) {
    std::uint32_t number = 0;
    for (; number < before; ++number) peer.write_numbered(number);
    EXPECT_EQ(obsim_inject(OBSIM_READ_WAIT, -1, -1, obERR_NOMSG, 1'000'000'000), 0);
    EXPECT_EQ(obsim_inject(OBSIM_READ, -1, -1, obERR_NOMSG, 1'000'000'000), 0);
    for (; number < before + flood; ++number) peer.write_numbered(number);
    EXPECT_TRUE(eventually([&] { return peer.all_sent(); }, std::chrono::seconds(30)));
    EXPECT_EQ(obsim_clear_injections(), 0);
    return number;
}

// What one reader saw of the numbered frames, in the order it saw them: every gap in the
// numbers must be reported in its place, between the last record before it and the first
// after it, once, and no report may stand where no frame is missing.
struct NumberedReading {
    std::optional<std::uint32_t> last;
    std::size_t records = 0;
    std::optional<std::size_t> records_before_first_gap;
    std::size_t gaps = 0;
    std::size_t reports = 0;
    std::size_t reports_since_last_record = 0;
    std::size_t uncovered_gaps = 0;
    std::size_t misplaced_reports = 0;
    std::size_t out_of_order = 0;

    // The reader was told that frames were lost.
    void loss() {
        ++reports;
        ++reports_since_last_record;
    }

    // The reader got the frame numbered `number`.
    void record(std::uint32_t number) {
        if (last && number <= *last) ++out_of_order;
        const bool gap = last && number > *last + 1;
        if (gap) {
            ++gaps;
            if (reports_since_last_record == 0) ++uncovered_gaps;
            if (!records_before_first_gap) records_before_first_gap = records;
        } else {
            misplaced_reports += reports_since_last_record;
        }
        reports_since_last_record = 0;
        ++records;
        last = number;
    }

    // Whether the reader has seen frames up to `number`.
    bool reached(std::uint32_t number) const { return last && *last >= number; }

    // The driver dropped frames, and each gap was told once in its place; the `kept`
    // frames written before the loss all arrived, none dropped with the report.
    void expect_every_gap_told_once(std::size_t kept) const {
        EXPECT_GE(gaps, 1u) << "the driver dropped frames";
        EXPECT_EQ(uncovered_gaps, 0u);
        EXPECT_EQ(misplaced_reports, 0u);
        EXPECT_EQ(out_of_order, 0u);
        // One report for each loss (the last perhaps read before its record came).
        EXPECT_GE(reports, gaps);
        EXPECT_LE(reports, gaps + 1);
        EXPECT_GT(records_before_first_gap.value_or(0), kept);
    }
};

}  // namespace ost_test
