/*
 * Sleeps out the full delay despite signals, and accepts process-wide Windows settings without
 * acting on them.
 */
#include <ctime>

#include "platform/posix/win32_base.h"

void Sleep(DWORD milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0) {
    }
}

BOOL SetDefaultDllDirectories(DWORD) {
    return TRUE;
}

UINT SetErrorMode(UINT) {
    return 0;
}

BOOL SetConsoleOutputCP(UINT) {
    return TRUE;
}
