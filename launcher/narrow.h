#pragma once

#include <string>

namespace quorvane::launcher {

// The paths and options the launcher prints are ASCII; anything else is shown as '?'.
inline std::string narrow(const std::wstring& text) {
    std::string result;
    for (const wchar_t c : text) {
        result += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    }
    return result;
}

}  // namespace quorvane::launcher
