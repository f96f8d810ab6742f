#pragma once

#include <cstdint>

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

// The one failure type of the program: thrown by value, caught by reference, no text.
// `code` is a system or WinHTTP error code, an HTTP status + 100000, or a program code 2000xx.
struct Failure {
    FailureKind kind = FailureKind::None;
    std::uint32_t code = 0;
    bool retryable = false;
};

// Program codes for protocol violations of the release host.
inline constexpr std::uint32_t kCodeRangeMismatch = 200001;
inline constexpr std::uint32_t kCodeValidatorChanged = 200002;
inline constexpr std::uint32_t kCodeBadLength = 200003;
inline constexpr std::uint32_t kCodeTooMuchData = 200004;
inline constexpr std::uint32_t kCodeBadEncoding = 200005;

// Throws Failure{kind, code, retryable}.
[[noreturn]] void throwFailure(FailureKind kind, std::uint32_t code, bool retryable);

}  // namespace quorvane
