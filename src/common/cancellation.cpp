#include "common/cancellation.h"

#include "common/download_context.h"
#include "common/failure.h"

namespace quorvane {

void checkCancelled() {
    const HANDLE event = context().cancelEvent.get();
    if (event != INVALID_HANDLE_VALUE && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
        throwFailure(FailureKind::Cancelled, ERROR_CANCELLED, false);
    }
}

}  // namespace quorvane
