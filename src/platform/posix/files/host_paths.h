#pragma once

#include <string>
#include <string_view>

#include "platform/posix/base/host_path_strings.h"

namespace quorvane::layer {

// The host path of a Windows path: its full form (GetFullPathNameW's rules), the drive's host
// root, then each component looked up as NTFS would: the entry spelled exactly like it, else
// the one entry that matches it ignoring ASCII case, else the name as given (for creation).
// Returns false with the thread's last error set when the path has no host form: no such
// drive (ERROR_PATH_NOT_FOUND), a UNC, device or long-path form, or a character that Windows
// names cannot hold (ERROR_INVALID_NAME), or a component that no entry matches exactly and more
// than one matches ignoring case (ERROR_ACCESS_DENIED).
bool toHostPath(std::wstring_view windowsPath, std::string& hostPath);

}  // namespace quorvane::layer
