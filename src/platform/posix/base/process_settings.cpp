/*
 * Ignores the arguments and answers with constants; SetErrorMode's 0 reads as the previous mode.
 */
#include "platform/posix/base/win32_base.h"

BOOL SetDefaultDllDirectories(DWORD) {
    return TRUE;
}

UINT SetErrorMode(UINT) {
    return 0;
}

BOOL SetConsoleOutputCP(UINT) {
    return TRUE;
}
