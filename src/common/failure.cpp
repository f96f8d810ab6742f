/*
 * Fills a Failure and throws it by value, moving both texts into it.
 */
#include "common/failure.h"

#include <utility>

namespace quorvane {

void throwFailure(FailureKind kind, std::uint32_t code, bool retryable, std::wstring subject,
                  std::wstring reason) {
    throw Failure{kind, code, retryable, std::move(subject), std::move(reason)};
}

}  // namespace quorvane
