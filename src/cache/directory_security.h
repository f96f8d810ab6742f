#pragma once

// The security of the cache directories: created with a protected DACL that admits only SYSTEM
// and Administrators, and tested before use. Every failure is Failure{FileSystem, code, not
// retryable}, its subject the directory's full path and its reason why it was refused.

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace quorvane {

// Owner and group Administrators; full access for SYSTEM and Administrators, handed down to
// subdirectories and files; nothing inherited from the parent.
inline constexpr const wchar_t* kCacheDirectorySddl =
    L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Rights that no trustee other than SYSTEM and Administrators may hold on a cache directory:
// everything that adds, changes or removes a name, data, attributes, the descriptor or the owner.
inline constexpr ACCESS_MASK kWriteRightsMask =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
static_assert(kWriteRightsMask == 0x500D0156);

// Opens the directory entry `path` itself (a link or junction as itself, never what it leads
// to) for its attributes and security only. Without data access no other handle's share mode
// can refuse the open, and it holds nothing: for every directory that other users may open too,
// and for judging any directory, so that one someone holds shut still gets its true reason.
// Throws the system code when it cannot be opened (32 with "another process has it open").
FileHandle openDirectoryEntry(const std::wstring& path);

// Requires the entry `path`, held open by `handle`, to be a real directory, no reparse point,
// judged both through the handle and by its name: either view can add a refusal, neither can
// lift one (Wine shows a link as a reparse point only by name). Throws 5 otherwise, or the
// system code when its attributes cannot be read.
void requireRealDirectory(HANDLE handle, const std::wstring& path);

// Creates `path` with the cache descriptor unless it exists, then opens it (openDirectoryEntry)
// and requires a real directory (5 otherwise) that passes verifyDirectorySecurity, both judged
// through that one handle, which it returns. An existing directory is never changed: for the
// product directory and the cache root, which an administrator may have made readable to
// others beforehand. Throws the system code of a failed conversion, creation, open or
// attribute query.
[[nodiscard]] FileHandle createSecureDirectory(const std::wstring& path);

// As createSecureDirectory, for the cache directory, the program's own: when its DACL grants
// anyone other than SYSTEM and Administrators any right, it gets the cache descriptor's
// protected DACL, set through a handle that leads to the object judged (5 otherwise), so that
// no one else can open it or what is made in it. Returns the directory held for listing without
// delete sharing, so that it stays under its name while the handle is open; or, when a process
// that opened it before it was private holds it without sharing (32), the handle it judged.
[[nodiscard]] FileHandle createPrivateDirectory(const std::wstring& path);

// True for the owners and trustees that a cache directory may admit to writing: SYSTEM and
// Administrators.
bool isTrustedSid(PSID sid);

// Returns when the owner of the object that `directory` holds is trusted (isTrustedSid) and its
// DACL exists and grants no one else any of kWriteRightsMask, nor anything through object or
// callback entries. Throws 5 otherwise, or the code of GetSecurityInfo; `path` names the
// directory in the failure.
void verifyDirectorySecurity(HANDLE directory, const std::wstring& path);

}  // namespace quorvane
