#pragma once

// Case folding for the names that Windows and HTTP compare regardless of case: drive letters,
// path components, device names, URL schemes, header names, hex digests. A-Z and a-z are the
// same letter and every other code unit stands only for itself. Unlike <cctype> and <cwctype>
// the folding never consults the locale, so a name matches alike on every machine.

#include <string>
#include <string_view>

namespace quorvane {

template <typename Char>
constexpr Char asciiLower(Char c) noexcept {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
constexpr Char asciiUpper(Char c) noexcept {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <typename Char>
constexpr bool equalIgnoringAsciiCase(std::basic_string_view<Char> a,
                                      std::basic_string_view<Char> b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The narrow and wide forms, so that strings, views and literals convert to them.
constexpr bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    return equalIgnoringAsciiCase<char>(a, b);
}
constexpr bool equalIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept {
    return equalIgnoringAsciiCase<wchar_t>(a, b);
}

// The program's comparison for paths, hosts and digests: whole-string equality under the fold
// above, never locale-aware.
constexpr bool compareIgnoringCase(std::wstring_view a, std::wstring_view b) noexcept {
    return equalIgnoringAsciiCase(a, b);
}

template <typename Char>
std::basic_string<Char> asciiLowerCase(std::basic_string<Char> text) {
    for (Char& c : text) {
        c = asciiLower(c);
    }
    return text;
}

}  // namespace quorvane
