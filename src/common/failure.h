#pragma once

#include <cstdint>
#include <string>

#include "common/setup_interface.h"

namespace quorvane {

// What failed, in broad terms; the process exit status of a failed run, which is its value.
enum class FailureKind : std::int32_t {
    // No failure, where a slot may or may not hold one.
    None = static_cast<std::int32_t>(ExitStatus::Success),
    Cancelled = static_cast<std::int32_t>(ExitStatus::Cancelled),
    Network = static_cast<std::int32_t>(ExitStatus::Network),
    Verification = static_cast<std::int32_t>(ExitStatus::Verification),
    FileSystem = static_cast<std::int32_t>(ExitStatus::Local),
    Configuration = static_cast<std::int32_t>(ExitStatus::WrongAddress),
};

// The one failure type of the program: thrown by value, caught by reference.
// `code` is a system or WinHTTP error code, an HTTP status + 100000, or one of the program's
// own codes 2000xx (common/setup_interface.h).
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

// Throws Failure{kind, code, retryable, subject, reason}.
[[noreturn]] void throwFailure(FailureKind kind, std::uint32_t code, bool retryable,
                               std::wstring subject = {}, std::wstring reason = {});

}  // namespace quorvane
