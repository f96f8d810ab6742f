#include "run/cleanup.h"

#include "common/failure.h"
#include "platform/win32.h"

namespace quorvane {

int runCleanup(const std::wstring&) {
    // Not built yet; stop rather than report a cleanup that did not happen.
    throwFailure(FailureKind::FileSystem, ERROR_CALL_NOT_IMPLEMENTED, false);
}

}  // namespace quorvane
