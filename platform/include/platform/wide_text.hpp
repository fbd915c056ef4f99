#pragma once
// UTF-8 text to and from the UTF-16 text of the Windows API (Windows builds only).

#ifdef _WIN32

#include <string>
#include <string_view>

namespace platform {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace platform

#endif
