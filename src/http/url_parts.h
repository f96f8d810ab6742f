#pragma once

#include <string>

#include "platform/win32.h"

namespace quorvane {

// Splits `url` with WinHttpCrackUrl into ranges of the URL (host, user name, password, path and
// extra information; scheme number and port). `parts` points into `url`, which must outlive it.
// Returns false with the thread's last error set when WinHTTP cannot split it.
bool splitUrl(const std::wstring& url, URL_COMPONENTS& parts);

}  // namespace quorvane
