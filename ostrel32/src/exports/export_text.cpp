/*
 * Copies a text into a caller's buffer, cut by bytes; the buffer needs max_length + 1 bytes.
 */
#include "exports/export_text.hpp"

#include <cstring>

namespace ostrel32 {
void write_cut_text(char* out, std::string_view text, std::size_t max_length) {
    if (out == nullptr) return;
    const std::size_t length = text.size() < max_length ? text.size() : max_length;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

}  // namespace ostrel32
