#pragma once

// Known folders. The path SHGetKnownFolderPath hands out is freed with CoTaskMemFree.

#include "platform/posix/base/win32_base.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData{
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

inline constexpr DWORD KF_FLAG_DEFAULT = 0;

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);
