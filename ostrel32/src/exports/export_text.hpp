#pragma once
// Text helpers of the RP1210 exports: turning caller strings into text, writing texts into
// caller buffers, and byte payloads for log records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace ostrel32 {

// Writes at most `max_length` bytes of `text` and a zero byte to `out` (when not null).
void write_cut_text(char* out, std::string_view text, std::size_t max_length);

// A byte payload, formatted as upper-case hex bytes separated by blanks only when a log
// record is actually built.
struct HexBytes {
    const void* data;
    std::size_t size;
};

}  // namespace ostrel32

template <>
struct fmt::formatter<ostrel32::HexBytes> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const ostrel32::HexBytes& bytes, Context& context) const {
        const std::string text = logging::hex_bytes(bytes.data, bytes.size);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), context);
    }
};
