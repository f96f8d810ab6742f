#pragma once

// Turns a fuzzer's bytes into the wide text and lines that the harnesses feed to the code under
// test. Input is read as UTF-8 so that seed files stay readable; a byte that does not start a
// valid sequence stands for itself, so every code unit below 0x100 is reachable too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::fuzz {

inline std::wstring widen(std::string_view bytes) {
    std::wstring text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        char32_t value = extra == 3 ? lead & 0x07u : extra == 2 ? lead & 0x0Fu : lead & 0x1Fu;
        bool valid = extra > 0 && lead < 0xF8 && i + extra < bytes.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0u) == 0x80u;
            value = (value << 6) | (next & 0x3Fu);
        }
        // wchar_t is 32 bits here and 16 on Windows; keep to what both can hold in one unit.
        if (valid && value <= 0xFFFF) {
            text += static_cast<wchar_t>(value);
            i += extra + 1;
        } else {
            text += static_cast<wchar_t>(lead);
            i += 1;
        }
    }
    return text;
}

// The input split at LF into lines, each widened; a trailing LF ends the last line.
inline std::vector<std::wstring> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::wstring> result;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        result.push_back(widen(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

inline std::wstring text(const std::uint8_t* data, std::size_t size) {
    return widen(std::string_view(reinterpret_cast<const char*>(data), size));
}

// A number line of a seed: decimal digits, saturating; anything else counts as 0.
inline std::uint64_t number(const std::wstring& line) {
    std::uint64_t value = 0;
    for (wchar_t c : line) {
        if (c < L'0' || c > L'9') {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - L'0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

// Stops the fuzzer with a finding when a property of the code under test does not hold.
inline void require(bool property) {
    if (!property) {
        std::abort();
    }
}

}  // namespace quorvane::fuzz
