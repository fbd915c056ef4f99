#include "text.hpp"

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

bool has_control_character(std::string_view s) {
    while (!s.empty()) {
        const int length = platform::utf8::sequence_length(s);
        // Not UTF-8: judge the byte alone.
        const std::size_t taken = length > 0 ? static_cast<std::size_t>(length) : 1;
        const char32_t cp = length > 0 ? platform::utf8::code_point(s.substr(0, taken)) : static_cast<unsigned char>(s[0]);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
        s.remove_prefix(taken);
    }
    return false;
}

}  // namespace ostrel32::config::text
