#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace quorvane {

// A SHA-256 fed block by block through the system's CNG service, so that a pass which writes the
// payload can hash the same bytes as it goes. Throws Failure{FileSystem, 1} when a hashing step
// fails.
class Sha256 {
  public:
    Sha256();
    void add(const void* bytes, DWORD count);
    // The digest of everything added, as 64 lowercase hexadecimal digits. Call once.
    std::wstring finish();

  private:
    // Declared in this order so that the hash goes before its buffer and its provider.
    BCryptAlgorithm algorithm_;
    std::vector<UCHAR> hashObject_;
    BCryptHash hash_;
};

// A candidate payload held open through the handle that will publish it (delete access, sharing
// only reading, so nobody writes it meanwhile), with the SHA-256 of exactly the bytes it holds,
// or an empty digest when its size is not the payload's.
struct HashedFile {
    FileHandle file;
    std::wstring path;  // the name it was opened by, for a failure's line
    std::wstring digest;
};

// The SHA-256 of the cache file at `path` as 64 lowercase hexadecimal digits, or an empty string,
// without reading a byte, when its size is not `expectedSize`, the payload's. Opens the file
// sharing it with readers only, so nobody writes it meanwhile; leaves it unchanged. Throws the
// failures of safeOpen, Failure{FileSystem, system code} when the size or a read fails,
// Failure{FileSystem, 1} when hashing fails, and Failure{Cancelled, 1223} on a cancel request.
std::wstring fileDigest(const std::wstring& path, std::uint64_t expectedSize);

// The same for a cache file already opened with read access (safeOpen), read from its current
// position; the caller keeps the handle, so it can act on exactly the file it verified.
std::wstring digestOfOpenFile(HANDLE file, std::uint64_t expectedSize);

// True when `digest` is `expectedDigest`, ignoring the case of ASCII letters. An empty digest (a
// file of the wrong size) is never expected.
bool isExpectedDigest(const std::wstring& digest, const std::wstring& expectedDigest);

}  // namespace quorvane
