#pragma once

#include <curl/curl.h>

#include "platform/posix/base/win32_base.h"

namespace quorvane::layer {

// The ERROR_WINHTTP_* code that WinHTTP reports for the failure curl describes with `code`.
DWORD winHttpErrorFromCurl(CURLcode code);

}  // namespace quorvane::layer
