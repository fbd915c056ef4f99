#pragma once
// What the J1939 client tests share on top of the CAN client tests' helpers: send
// records, claims and reads of records up to the largest receive record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "can_test_client.hpp"
#include "ostrel32/rp1210_api.hpp"

namespace ostrel32::j1939_test {

// Everything the CAN client tests have is at hand here too.
using namespace can_test;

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

// Room for the largest receive record.
constexpr std::size_t read_capacity = 2048;

inline can_test::Read read_message(std::int16_t client, bool block = true) {
    return can_test::read(client, block, read_capacity);
}

// The next record (blocking, with the client's time-out).
inline Bytes next_message(std::int16_t client) { return can_test::next_record(client, read_capacity); }

// A receive record as the tests compare it: without time stamp, with `echo` in front
// when the client has echo on.
inline Bytes received(std::uint32_t pgn, std::uint8_t how, std::uint8_t source, std::uint8_t destination,
                      const Bytes& data = {}) {
    return record(pgn, how, source, destination, data);
}

}  // namespace ostrel32::j1939_test
