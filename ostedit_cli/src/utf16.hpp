/*
 * Turns UTF-16 text into UTF-8 in one pass: the loop takes a code point from one or two units, and
 * a local helper appends its one to four bytes.
 */
#pragma once
// UTF-16 command-line arguments (as Windows passes them) to UTF-8 text.

#include <string>
#include <string_view>

namespace ostedit_cli {

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // A lower bound: a single unit can need three bytes, so the string may still grow.
    out.reserve(text.size());
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            put(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            // The low half is used up; without this step it would follow as a lone surrogate and
            // add U+FFFD.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
    return out;
}

}  // namespace ostedit_cli
