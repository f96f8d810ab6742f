/*
 * Turns a signalled cancel event into a thrown failure, so work stops where it calls
 * checkCancelled.
 */
#include "common/cancellation.h"

#include "common/download_context.h"
#include "common/failure.h"

namespace quorvane {

void checkCancelled() {
    const EventHandle& event = context().cancelEvent;
    // Without a valid event the wait is skipped and the run continues.
    if (event.valid() && ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0) {
        throwFailure(FailureKind::Cancelled, ERROR_CANCELLED, false, L"the download",
                     L"the setup program cancelled it through the cancel event");
    }
}

}  // namespace quorvane
