/*
 * Checks, decodes and repairs UTF-8. valid and lossy both walk the text by the signed result of
 * sequence_length, one stopping at the first bad sequence and the other replacing it.
 */
#include "platform/utf8.hpp"

namespace platform::utf8 {

// Returns the length of the sequence at the front, or minus the number of bytes that belong to the
// broken one. E2 82 41 gives -2: the 41 may start a sequence of its own. It is never 0, so
// callers' loops advance. `s` must not be empty.
int sequence_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const unsigned char c = byte(static_cast<std::size_t>(i));
        const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -i;
    }
    return length;
}

// Expects one whole, valid sequence. For E2 82 AC the mask is 0x7F >> 3 = 0x0F, leaving 2; adding
// six bits twice gives 0x82, then 0x20AC.
char32_t code_point(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    char32_t cp = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return cp;
}

bool valid(std::string_view s) {
    while (!s.empty()) {
        const int length = sequence_length(s);
        if (length < 0) return false;
        s.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(s.size());
    while (!s.empty()) {
        const int length = sequence_length(s);
        if (length > 0) {
            result.append(s.substr(0, static_cast<std::size_t>(length)));
            s.remove_prefix(static_cast<std::size_t>(length));
        } else {
            // One mark replaces the whole broken part, not each byte.
            result.append(replacement);
            s.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return result;
}

}  // namespace platform::utf8
