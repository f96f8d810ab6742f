#pragma once

#include <string>

#include "platform/posix/base/win32_base.h"

namespace quorvane::layer {

// The Windows code for an errno value. ENOENT is ERROR_FILE_NOT_FOUND when the parent directory
// of `hostPath` exists and ERROR_PATH_NOT_FOUND when it does not, as Windows tells the two apart;
// without a path it is ERROR_FILE_NOT_FOUND.
DWORD win32ErrorFromErrno(int error, const std::string& hostPath = {});

// Sets the thread's last error from errno (see above) and returns FALSE, for the common
// "fail like Windows" exit of a layer call.
BOOL failFromErrno(const std::string& hostPath = {});

// Sets the thread's last error to `code` and returns FALSE, for the exit of a layer call.
BOOL fail(DWORD code);

// The same for the layer's own steps, which answer bool: sets the thread's last error to `code`
// and returns false.
bool failed(DWORD code);

}  // namespace quorvane::layer
