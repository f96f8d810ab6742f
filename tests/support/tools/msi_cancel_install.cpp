// msi-cancel-install MSI LOG BYTES: installs MSI silently, with a verbose log in LOG, through an
// external user interface that answers Cancel (IDCANCEL) to the first action data that reports
// at least BYTES downloaded, as a user's Cancel in the installer's dialog does; prints
// "install=CODE", what MsiInstallProductW returned.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/win32.h"
// After windows.h.
#include <msi.h>

namespace {

unsigned long long cancelAt = 0;
bool cancelled = false;

// The action data of the download reads "1: downloading: DONE of TOTAL bytes, ...".
int WINAPI onMessage(LPVOID, UINT type, LPCWSTR message) {
    const auto kind = static_cast<INSTALLMESSAGE>(type & 0xFF000000U);
    if (kind != INSTALLMESSAGE_ACTIONDATA || message == nullptr || cancelled) {
        return 0;
    }
    const wchar_t* at = std::wcsstr(message, L"downloading: ");
    if (at != nullptr && std::wcstoull(at + 13, nullptr, 10) >= cancelAt) {
        cancelled = true;
        return IDCANCEL;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: msi-cancel-install MSI LOG BYTES\n");
        return 2;
    }
    cancelAt = std::wcstoull(argv[3], nullptr, 10);
    ::MsiEnableLogW(INSTALLLOGMODE_FATALEXIT | INSTALLLOGMODE_ERROR | INSTALLLOGMODE_WARNING |
                        INSTALLLOGMODE_USER | INSTALLLOGMODE_INFO | INSTALLLOGMODE_ACTIONSTART |
                        INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_VERBOSE,
                    argv[2], 0);
    ::MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ::MsiSetExternalUIW(onMessage, INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROGRESS, nullptr);
    const UINT result = ::MsiInstallProductW(argv[1], L"");
    std::printf("install=%u\n", result);
    return 0;
}
