/*
 * Turns arbitrary bytes into well-formed UTF-8 and copies texts into caller buffers with a length
 * limit. lossy_utf8 walks its input by the signed result of sequence_length: a positive length is
 * copied, a negative one is skipped and replaced by one U+FFFD. write_cut_text works on plain
 * bytes and does not look at sequences.
 */
#include "export_text.hpp"

#include <cstring>

namespace ostrel32 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or of its longest valid prefix
// (at least 1) negated when it is not well formed.
int sequence_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int length = 0;
    // Narrowed below for four lead bytes, which shuts out overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A cut-off E2 82 ends here with -2, so both bytes become a single replacement.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const unsigned char c = byte(static_cast<std::size_t>(i));
        const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -i;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const int length = sequence_length(text);
        if (length > 0) {
            result.append(text.substr(0, static_cast<std::size_t>(length)));
            text.remove_prefix(static_cast<std::size_t>(length));
        } else {
            result.append(replacement);
            text.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return result;
}

void write_cut_text(char* out, std::string_view text, std::size_t max_length) {
    if (out == nullptr) return;
    const std::size_t length = text.size() < max_length ? text.size() : max_length;
    std::memcpy(out, text.data(), length);
    // Needs room for max_length + 1 bytes.
    out[length] = '\0';
}

}  // namespace ostrel32
