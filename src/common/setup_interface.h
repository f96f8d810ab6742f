#pragma once

// What a setup program and this program agree on, in the one place both include: the command
// line, the cache directory and the two files in it that a setup program reads, the status record
// they exchange, the name of the cancel event, and the exit status and codes a run ends with.
// Header only and free of the rest of the system, so that a launcher can build on it with nothing
// but the platform headers.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The command line of a download: these three options, each followed by its value, in any order.
inline constexpr std::wstring_view kCacheDirOption = L"--cache-dir";
inline constexpr std::wstring_view kStatusOption = L"--status";
inline constexpr std::wstring_view kCancelEventOption = L"--cancel-event";
// The two other modes, each the only option, followed by its one argument: the cache directory
// to remove, and the address to compare with the release URL built into the program.
inline constexpr std::wstring_view kCleanupOption = L"--cleanup";
inline constexpr std::wstring_view kValidateUrlOnlyOption = L"--validate-url-only";

// The cache directory, <ProgramData>\Quorvane\InstallerCache\<expected digest in lower case>.
inline constexpr const wchar_t* kProductDirectoryName = L"Quorvane";
inline constexpr const wchar_t* kCacheRootName = L"InstallerCache";
// The two files in it that a setup program reads: the last status record (the value of
// kStatusOption must be this file in the cache directory), and the verified payload.
inline constexpr const wchar_t* kStatusName = L"status.txt";
inline constexpr const wchar_t* kArchiveName = L"payload.7z";

// The exit status of a run, in every mode. A setup program may see other values: those of its
// own making (a process it ended, for one), which no run of this program gives.
enum class ExitStatus : std::int32_t {
    // The mode did what it was asked: the payload is published, the cache removed, or the
    // address is the release URL.
    Success = 0,
    // The cancel event was signalled; the partial files stay for the next run to resume.
    Cancelled = 2,
    // A connection, request, response or transfer failed, or the host answered unacceptably.
    Network = 3,
    // Too much data, or the SHA-256 does not match; the partial files are gone.
    Verification = 4,
    // Local: the command line, the cache directory and its security, a file, the status file,
    // the event, hashing; also any unexpected failure.
    Local = 5,
    // The address given to kValidateUrlOnlyOption is not the release URL.
    WrongAddress = 6,
};

// What an exit status means, in the words a setup program shows beside the number.
inline constexpr std::string_view exitStatusMeaning(std::uint32_t status) {
    switch (status) {
        case static_cast<std::uint32_t>(ExitStatus::Success):
            return "success";
        case static_cast<std::uint32_t>(ExitStatus::Cancelled):
            return "cancelled";
        case static_cast<std::uint32_t>(ExitStatus::Network):
            return "network failure";
        case static_cast<std::uint32_t>(ExitStatus::Verification):
            return "verification failure";
        case static_cast<std::uint32_t>(ExitStatus::Local):
            return "local failure";
        case static_cast<std::uint32_t>(ExitStatus::WrongAddress):
            return "wrong address";
        default:
            return "unexpected";
    }
}

// The program's own codes, beside the system's and WinHTTP's error codes and 100000 + an HTTP
// status: the release host broke the rules of the protocol. Each ends the run at once, except a
// changed validator, which the next attempt cures.
// The Content-Range is missing, malformed, not the range asked for (its total included), or said
// twice with different values; or a range answered a request for the whole payload (exit 3).
inline constexpr std::uint32_t kCodeRangeMismatch = 200001;
// The entity's validator changed between attempts: the bytes kept belong to another file, so
// they are dropped and the next attempt starts from byte 0 (exit 3 once the attempts are spent).
inline constexpr std::uint32_t kCodeValidatorChanged = 200002;
// The Content-Length is malformed, not the length expected, or said twice with different
// values (exit 3).
inline constexpr std::uint32_t kCodeBadLength = 200003;
// More data than asked for: past the payload's size (exit 4), or past the one byte of the range
// probe (exit 3).
inline constexpr std::uint32_t kCodeTooMuchData = 200004;
// A Content-Encoding other than identity, in any of its header lines (exit 3).
inline constexpr std::uint32_t kCodeBadEncoding = 200005;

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
