#pragma once

// Every cache file is reached through this module. By name, a file is opened only through
// safeOpen: a cache file is used only when it is a plain file with exactly one name, and a
// directory, a reparse point or a file with more than one link is refused before any byte is
// read, written or deleted. Everything else works on the handle it gave. Every failure is
// Failure{FileSystem, <system code, or 5 / 13 where stated>, not retryable}.

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace quorvane {

// By name.

// `directory`, one backslash, `name`; nothing tested or removed.
std::wstring joinPath(const std::wstring& directory, const std::wstring& name);

// True when something, file or directory, is at `path`. Never throws.
bool nameExists(const std::wstring& path);

// Opens `path` without following a link and returns the handle of a plain file with one link.
// Throws the open's system code, or 5 for a directory, reparse point or multiply-linked file
// (the handle is closed first).
FileHandle safeOpen(const std::wstring& path, DWORD desiredAccess, DWORD creationDisposition,
                    DWORD shareMode);

// The whole content of a small file; empty when it does not exist. Throws 13 when it is larger
// than 4096 bytes.
std::string readSmallText(const std::wstring& path);

// Makes the file at `path` hold exactly `bytes`, flushed; creates it when absent. Not atomic.
void writeWholeFile(const std::wstring& path, const std::string& bytes);

// Refuses a file that is not a plain single-link file (5) or vanished (2), the kind test that
// stands before every delete or replacement; returns when the name is safe to remove or replace.
void checkPlainFile(const std::wstring& path);

// Deletes the file when it exists, after the kind test above.
void deleteIfPresent(const std::wstring& path);

// Through an open handle, for the engines' body and merge loops.

std::uint64_t fileSize(HANDLE file);

void setFilePosition(HANDLE file, std::uint64_t offset);

// Reads up to `count` bytes at the current position; 0 at the end of the file.
DWORD readBytes(HANDLE file, void* buffer, DWORD count);

// Writes all `count` bytes at the current position of the cache file at `path`; a short write
// fails with the last error. `stillNeeded` is what the run had yet to write to disk before this
// block, the block included (0: not known here): a full disk names the file and the space the
// run still needed, so that whoever frees space knows how much.
void writeBytes(HANDLE file, const void* buffer, DWORD count, const std::wstring& path,
                std::uint64_t stillNeeded);

void flushFile(HANDLE file, const std::wstring& path);

// Empties the open file and leaves its position at 0.
void truncateFile(HANDLE file);

}  // namespace quorvane
