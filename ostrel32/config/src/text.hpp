#pragma once
// Small text helpers shared by the configuration module: white space, ASCII case, UTF-8
// checks and the integer rule of the INI file.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel32::config::text {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A path as UTF-8 text; empty when it cannot be represented as Unicode.
std::string path_to_text(const std::filesystem::path& p);

// `s` for a message that a person reads: as the JSON form of the records writes it inside
// its quotation marks, with the backslash doubled and control characters as \t, \n, \r,
// \b, \f or \u and four lower-case hexadecimal digits; DEL, the C1 controls and the
// characters that take no room on screen (format characters, line and paragraph
// separators) are written as \u escapes too, and a byte that is not UTF-8 as \x and two
// digits. Every other character is kept.
std::string visible(std::string_view s);

// The integer rule: decimal digits, optionally preceded by one '+' (or, for signed values,
// one '-'); nothing else, not empty, and within `max` (and `min`).
inline std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_unsigned(s, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
    return parse_unsigned(s, std::numeric_limits<std::uint64_t>::max());
}

inline std::optional<std::uint8_t> parse_u8(std::string_view s) {
    auto v = parse_unsigned(s, std::numeric_limits<std::uint8_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

inline std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '+') return std::nullopt;  // one sign only
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    auto v = parse_unsigned(s, limit);
    if (!v) return std::nullopt;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*v))
                    : static_cast<std::int32_t>(*v);
}

}  // namespace ostrel32::config::text
