#pragma once
// Copies a value into or out of a caller's buffer of a given size, refusing a missing
// or too small buffer.

#include <cstdint>
#include <cstring>

namespace ostbus_sim {

template <typename T>
bool put(void* buffer, std::uint32_t size, const T& value) {
    if (buffer == nullptr || size < sizeof(T)) return false;
    std::memcpy(buffer, &value, sizeof(T));
    return true;
}

template <typename T>
bool get(const void* buffer, std::uint32_t size, T& value) {
    if (buffer == nullptr || size < sizeof(T)) return false;
    std::memcpy(&value, buffer, sizeof(T));
    return true;
}

}  // namespace ostbus_sim
