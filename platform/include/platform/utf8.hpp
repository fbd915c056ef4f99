#pragma once
// UTF-8 checks for text that arrives as bytes (caller strings, driver texts, INI files).

#include <string>
#include <string_view>

namespace platform::utf8 {

// Length of the well-formed sequence at the start of `s` (not empty); when it is not well
// formed, the length of its longest valid start (at least 1), negated.
int sequence_length(std::string_view s);
// The code point of one well-formed sequence.
char32_t code_point(std::string_view sequence);
bool valid(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace platform::utf8
