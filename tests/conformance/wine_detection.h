#pragma once

#include "platform/win32.h"

namespace quorvane::test {

// True when the Windows build runs under Wine, whose ntdll exports wine_get_version. Cases where
// Wine is known to differ from Windows are skipped there, with the reason beside them.
inline bool runningUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace quorvane::test
