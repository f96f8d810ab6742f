#pragma once

// Reading and writing an open cache file, for the engines' body and merge loops. Every failure
// is Failure{FileSystem, <system code>, not retryable}.

#include <cstdint>

#include "platform/win32.h"

namespace quorvane {

// Moves the file position to `offset` from the start.
void setFilePosition(HANDLE file, std::uint64_t offset);

// Reads up to `count` bytes at the current position; 0 at the end of the file.
DWORD readBytes(HANDLE file, void* buffer, DWORD count);

// Writes all `count` bytes at the current position; a short write fails with the last error.
void writeBytes(HANDLE file, const void* buffer, DWORD count);

// Flushes the file to disk.
void flushFile(HANDLE file);

}  // namespace quorvane
