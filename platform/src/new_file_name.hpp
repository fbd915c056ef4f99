#pragma once
// The names of new files (platform/new_file.hpp), shared by both systems' code.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::detail {

// How often a new name is drawn when the one before was taken.
inline constexpr int new_file_attempts = 100;

// `prefix`, 16 hexadecimal digits from the system's random source and `suffix`.
inline std::string random_file_name(std::string_view prefix, std::string_view suffix) {
    thread_local std::random_device source;
    const std::uint64_t value = (std::uint64_t{source()} << 32) | source();
    return fmt::format("{}{:016x}{}", prefix, value, suffix);
}

}  // namespace platform::detail
