#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

// What failed, in broad terms; the process exit status of a failed run.
enum class FailureKind : std::int32_t {
    None = 0,  // no failure, where a slot may or may not hold one
    Cancelled = 2,
    Network = 3,
    Verification = 4,
    FileSystem = 5,
    Configuration = 6,
};

// The one failure type of the program: thrown by value, caught by reference.
// `code` is a system or WinHTTP error code, an HTTP status + 100000, or a program code 2000xx.
// `subject` and `reason` exist only for the one line a failed run writes on stderr: what failed
// (an option, a path, a level of the cache chain, the release host) and, where the code alone
// does not say it, why in plain words. Nothing decides anything by them.
struct Failure {
    FailureKind kind = FailureKind::None;
    std::uint32_t code = 0;
    bool retryable = false;
    std::wstring subject{};
    std::wstring reason{};
};

// Program codes for protocol violations of the release host.
inline constexpr std::uint32_t kCodeRangeMismatch = 200001;
inline constexpr std::uint32_t kCodeValidatorChanged = 200002;
inline constexpr std::uint32_t kCodeBadLength = 200003;
inline constexpr std::uint32_t kCodeTooMuchData = 200004;
inline constexpr std::uint32_t kCodeBadEncoding = 200005;

// Throws Failure{kind, code, retryable, subject, reason}.
[[noreturn]] void throwFailure(FailureKind kind, std::uint32_t code, bool retryable,
                               std::wstring subject = {}, std::wstring reason = {});

}  // namespace quorvane
