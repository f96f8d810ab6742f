#pragma once

// What a setup program and this program agree on, in the one place both include: the status
// record they exchange and the name of the cancel event. Header only and free of the rest of the
// system, so that a launcher can build on it with nothing but the platform headers.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The phases of a run, in the order a run goes through them; "cancelled" and "error" end it
// without a payload, "complete" with one.
inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseError = "error";

// One status record: "FAC_PROGRESS|phase|bytesDone|total|rate|attempt|code\n".
inline std::string formatStatusRecord(std::string_view phase, std::uint64_t bytesDone,
                                      std::uint64_t total, std::uint64_t bytesPerSecond,
                                      std::int32_t attempt, std::uint32_t code) {
    std::string record = "FAC_PROGRESS|";
    record += phase;
    for (const std::string& field :
         {std::to_string(bytesDone), std::to_string(total), std::to_string(bytesPerSecond),
          std::to_string(attempt), std::to_string(code)}) {
        record += '|';
        record += field;
    }
    record += '\n';
    return record;
}

// One status record as a reader takes it apart.
struct StatusRecord {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t rate = 0;
    int attempt = 0;
    std::uint32_t code = 0;
};

// The record on `line` (without its line feed), or nothing when the line is not exactly one.
inline std::optional<StatusRecord> parseStatusRecord(const std::string& line) {
    char phase[32];
    unsigned long long done = 0, total = 0, rate = 0;
    int attempt = 0;
    unsigned long code = 0;
    char trailing = 0;
    if (std::sscanf(line.c_str(), "FAC_PROGRESS|%31[a-z]|%llu|%llu|%llu|%d|%lu%c", phase, &done,
                    &total, &rate, &attempt, &code, &trailing) != 6) {
        return std::nullopt;
    }
    return StatusRecord{phase, done, total, rate, attempt, static_cast<std::uint32_t>(code)};
}

// The cancel event's name: this prefix, then 1 to 64 hexadecimal digits of either case. `Local\`
// keeps it within the caller's session.
inline constexpr std::wstring_view kCancelEventPrefix = L"Local\\QuorvaneDownloadCancel-";
inline constexpr std::size_t kCancelEventMaxDigits = 64;

inline bool isCancelEventName(std::wstring_view name) {
    if (!name.starts_with(kCancelEventPrefix)) {
        return false;
    }
    const std::wstring_view id = name.substr(kCancelEventPrefix.size());
    if (id.empty() || id.size() > kCancelEventMaxDigits) {
        return false;
    }
    for (const wchar_t c : id) {
        const bool hex =
            (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
