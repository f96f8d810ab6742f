#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/failure.h"

namespace quorvane::test {

// Runs `call` and returns the Failure it threw, or nothing when it returned.
template <typename Call>
std::optional<Failure> failureOf(Call&& call) {
    try {
        call();
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure;
    }
}

// A Failure's three fields for readable assertions: EXPECT_EQ(describe(f), "3/200002/retryable"),
// "none" when there is none.
inline std::string describe(const std::optional<Failure>& failure) {
    if (!failure) {
        return "none";
    }
    return std::to_string(static_cast<int>(failure->kind)) + "/" + std::to_string(failure->code) +
           (failure->retryable ? "/retryable" : "/final");
}

// For calls that fail only one way: runs `call`, expects any failure to be a final one of `kind`
// and returns its code, 0 when the call returned.
template <typename Call>
std::uint32_t finalFailureCode(FailureKind kind, Call&& call) {
    const std::optional<Failure> failure = failureOf(call);
    if (!failure) {
        return 0;
    }
    EXPECT_EQ(failure->kind, kind);
    EXPECT_FALSE(failure->retryable);
    return failure->code;
}

}  // namespace quorvane::test
