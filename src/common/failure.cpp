#include "common/failure.h"

namespace quorvane {

void throwFailure(FailureKind kind, std::uint32_t code, bool retryable) {
    throw Failure{kind, code, retryable};
}

}  // namespace quorvane
