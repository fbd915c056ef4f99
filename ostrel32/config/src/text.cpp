/*
 * Turns paths and raw bytes into UTF-8 text. path_to_text answers failure with an empty string
 * instead of an exception, while visible takes its input one UTF-8 sequence at a time and adds
 * either the sequence or an escape to the result, asking invisible about characters without a
 * short escape.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace ostrel32::config::text {

std::string path_to_text(const std::filesystem::path& p) {
    try {
        const auto u8 = p.u8string();
        std::string s(u8.begin(), u8.end());
        return platform::utf8::valid(s) ? s : std::string();
    } catch (...) {
        return {};
    }
}

namespace {

// Characters that a dialog draws as nothing: C0 and C1 controls, DEL, and the invisible
// format characters and separators.
bool invisible(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    return cp == 0xAD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const int length = platform::utf8::sequence_length(s);
        if (length <= 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s.front()));
            // Dropping a single byte lets decoding start afresh at the next one, so good text
            // after a bad byte is kept.
            s.remove_prefix(1);
            continue;
        }
        const auto sequence = s.substr(0, static_cast<std::size_t>(length));
        s.remove_prefix(sequence.size());
        const char32_t cp = platform::utf8::code_point(sequence);
        switch (cp) {
            // Without the doubling, a backslash and an n in the input would look the same as an
            // escaped line feed.
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (invisible(cp)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(sequence);
        }
    }
    return out;
}

}  // namespace ostrel32::config::text
