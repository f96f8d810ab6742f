#pragma once

#include <string>
#include <string_view>

namespace quorvane::layer {

// The host path of a Windows path: its full form (GetFullPathNameW's rules), the drive's host
// root, then each component looked up as NTFS would: the entry spelled exactly like it, else
// the one entry that matches it ignoring ASCII case, else the name as given (for creation).
// Returns false with the thread's last error set when the path has no host form: no such
// drive (ERROR_PATH_NOT_FOUND), a UNC, device or long-path form, or a character that Windows
// names cannot hold (ERROR_INVALID_NAME), or a component that no entry matches exactly and more
// than one matches ignoring case (ERROR_ACCESS_DENIED).
bool toHostPath(std::wstring_view windowsPath, std::string& hostPath);

// The directory that holds the entry `hostPath` names, an absolute host path as toHostPath
// gives it: "/" for the root and the entries directly below it.
std::string hostParent(const std::string& hostPath);

// The host path of the entry `name` in `directory`.
std::string hostChild(const std::string& directory, std::string_view name);

}  // namespace quorvane::layer
