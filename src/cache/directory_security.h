#pragma once

// The security of the cache directories: created with a protected DACL that admits only SYSTEM
// and Administrators, and tested before use. Every failure is Failure{FileSystem, code, not
// retryable}.

#include <string>

#include "platform/win32.h"

namespace quorvane {

// Owner and group Administrators; full access for SYSTEM and Administrators, handed down to
// subdirectories and files; nothing inherited from the parent.
inline constexpr const wchar_t* kCacheDirectorySddl =
    L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Rights that no trustee other than SYSTEM and Administrators may hold on a cache directory.
inline constexpr ACCESS_MASK writeRightsMask = 0x500D0156;

// Creates `path` with the cache descriptor unless it exists, then requires a real directory
// (5 otherwise) that passes verifyDirectorySecurity. An existing directory is never changed.
// Throws the system code of a failed conversion, creation or attribute query.
void createSecureDirectory(const std::wstring& path);

// Returns when the owner of `path` is SYSTEM or Administrators and its DACL exists and grants
// no one else any of writeRightsMask, nor anything through object or callback entries.
// Throws 5 otherwise, or the code of GetNamedSecurityInfoW.
void verifyDirectorySecurity(const std::wstring& path);

}  // namespace quorvane
