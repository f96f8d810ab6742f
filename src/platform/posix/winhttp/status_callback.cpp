// WinHttpSetStatusCallback: the callback is kept on the handle it was set on, and handles made
// from that one start with it; requests call it (requests.cpp, winhttp_transfer.cpp).

#include <memory>

#include "platform/posix/base/last_error.h"
#include "platform/posix/winhttp/internet_objects.h"
#include "platform/posix/winhttp/win32_winhttp.h"

using namespace quorvane::layer;

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved) {
    const std::shared_ptr<InternetObject> object = internetObject<InternetObject>(handle);
    if (!object) {
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    if (reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    const WINHTTP_STATUS_CALLBACK previous = object->callback;
    object->callback = callback;
    object->notifications = callback != nullptr ? notificationFlags : 0;
    return previous;
}
