#pragma once

namespace quorvane {

// Returns when no cancel request is present; otherwise throws Failure{Cancelled, 1223}.
// Never blocks: one zero-time-out wait on the cancel event. A failed wait counts as no request.
// Safe on any thread.
void checkCancelled();

}  // namespace quorvane
