/*
 * Turns text of an HTTP exchange into checked values and refuses what does not fit instead of
 * repairing it. parseContentRange cuts its value at the separators and leaves each piece to
 * parseDecimalU64, so an empty piece, a sign or a blank fails there. The two string functions
 * refuse with an empty string, which a caller cannot tell from the answer to empty input.
 */
#include "http/http_text.h"

namespace quorvane {

bool parseDecimalU64(std::wstring_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    constexpr std::uint64_t kMax = UINT64_MAX;
    // From here a failure leaves the digits read so far: "12x" returns false with 12 in `value`.
    value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - L'0');
        // Tested before multiplying, because unsigned overflow wraps silently. After
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 lowers the
        // bound to 1844674407370955160 and fails.
        if (value > (kMax - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

bool parseContentRange(std::wstring_view value, std::uint64_t expectedFirst,
                       std::uint64_t expectedSize, std::uint64_t& last) {
    constexpr std::wstring_view kUnit = L"bytes ";
    if (value.size() < kUnit.size() || !value.starts_with(kUnit)) {
        return false;
    }
    const std::size_t dash = value.find(L'-', kUnit.size());
    if (dash == std::wstring_view::npos) {
        return false;
    }
    const std::size_t slash = value.find(L'/', dash + 1);
    if (slash == std::wstring_view::npos) {
        return false;
    }
    std::uint64_t first = 0;
    std::uint64_t parsedLast = 0;
    std::uint64_t complete = 0;
    // In "bytes 100-199/1000" the dash is at 9 and the slash at 13, which gives the pieces "100",
    // "199" and "1000".
    if (!parseDecimalU64(value.substr(kUnit.size(), dash - kUnit.size()), first) ||
        !parseDecimalU64(value.substr(dash + 1, slash - dash - 1), parsedLast) ||
        !parseDecimalU64(value.substr(slash + 1), complete)) {
        return false;
    }
    // Written before the comparisons, so `last` counts only together with a true result.
    last = parsedLast;
    return first == expectedFirst && parsedLast >= first && parsedLast < expectedSize &&
           complete == expectedSize;
}

std::string toPrintableAscii(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 0x20 || c > 0x7E) {
            return {};
        }
        bytes += static_cast<char>(c);
    }
    return bytes;
}

std::string usableValidator(std::string_view validator) {
    if (validator.size() > 1024 || validator.find_first_of("\r\n") != std::string_view::npos) {
        return {};
    }
    return std::string(validator);
}

}  // namespace quorvane
