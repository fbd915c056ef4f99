#pragma once
// What the J1939 client tests share on top of the CAN client tests' helpers: send
// records, claims and reads of records up to the largest receive record.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "can_test_client.hpp"
#include "rp1210_api.hpp"

namespace ostrel32::j1939_test {

using can_test::Bytes;

// A send record: PGN (least significant byte first), how/priority, source, destination, data.
inline Bytes record(std::uint32_t pgn, std::uint8_t how, std::uint8_t source, std::uint8_t destination,
                    const Bytes& data = {}) {
    Bytes r{static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16),
            how, source, destination};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Command 19: claim `address` with `name`; `wait` 0 waits for the outcome.
inline std::int16_t claim(std::int16_t client, std::uint8_t address, std::uint64_t name, std::uint8_t wait = 0) {
    Bytes data{address};
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    data.push_back(wait);
    return can_test::command(19, client, data);
}

struct Read {
    std::int16_t result;
    Bytes record;  // without the 4 time-stamp bytes
};

inline Read read_message(std::int16_t client, bool block = true) {
    std::array<char, 2048> buffer{};
    const std::int16_t n = RP1210_ReadMessage(client, buffer.data(), static_cast<std::int16_t>(buffer.size()), block);
    Read r{n, {}};
    if (n > 4) r.record.assign(buffer.begin() + 4, buffer.begin() + n);
    return r;
}

// The next record (blocking, with the client's time-out).
inline Bytes next_message(std::int16_t client) {
    const Read r = read_message(client);
    EXPECT_GT(r.result, 4) << "read answered " << r.result;
    return r.record;
}

// A receive record as the tests compare it: without time stamp, with `echo` in front
// when the client has echo on.
inline Bytes received(std::uint32_t pgn, std::uint8_t how, std::uint8_t source, std::uint8_t destination,
                      const Bytes& data = {}) {
    return record(pgn, how, source, destination, data);
}

}  // namespace ostrel32::j1939_test
