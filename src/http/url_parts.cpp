/*
 * Asks WinHttpCrackUrl for ranges of the URL itself, so that no text is copied.
 */
#include "http/url_parts.h"

namespace quorvane {

bool splitUrl(const std::wstring& url, URL_COMPONENTS& parts) {
    parts = URL_COMPONENTS{};
    parts.dwStructSize = sizeof parts;
    // A null pointer with a nonzero length requests a component; the scheme text stays at zero and
    // is not requested.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    return ::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) != FALSE;
}

}  // namespace quorvane
