/*
 * Answers a known-folder query for ProgramData alone, from the configured machine, with a malloc
 * copy that the caller has to free.
 */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/posix/files/win32_shell.h"
#include "platform/posix/machine.h"

using namespace quorvane::layer;

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD, HANDLE, PWSTR* path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    *path = nullptr;
    if (std::memcmp(&folderId, &FOLDERID_ProgramData, sizeof folderId) != 0) {
        return E_INVALIDARG;
    }
    const std::wstring& folder = machine().programData;
    auto* copy = static_cast<PWSTR>(std::malloc((folder.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The count of size() + 1 takes the terminating null along.
    std::wmemcpy(copy, folder.c_str(), folder.size() + 1);
    *path = copy;
    return S_OK;
}
