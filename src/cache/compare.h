#pragma once

#include <string_view>

namespace quorvane {

// Whole-string equality that treats ASCII A-Z and a-z as equal and compares every other code
// unit exactly; not locale-aware. Used for paths, hosts and digests.
inline bool compareIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto fold = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
