#pragma once

#include <string>

#include "common/release_descriptor.h"
#include "verify/file_digest.h"

namespace quorvane {

// What became of a candidate: published, or not, and the SHA-256 it has (64 lowercase
// hexadecimal digits; empty when its size is not the payload's, so it was not read).
struct Publication {
    bool published = false;
    std::wstring digest{};
};

// Verifies the candidate payload at `path` (a plain single-link cache file) against `release`
// and, when its digest is the expected one, publishes it as `archivePath` ("payload.7z"): it is
// hashed, flushed and renamed through one handle that shares only reading, so no other file can
// take its name between the check and the rename. Never replaces an existing "payload.7z".
// Nothing is moved when the digest differs or the size is wrong. Throws what fileDigest throws,
// and Failure{FileSystem, <system code>} when the flush or the rename fails.
Publication publishIfGenuine(const std::wstring& path, const std::wstring& archivePath,
                             const ReleaseDescriptor& release);

// The same for a candidate already open and hashed (the segmented engine's merged file, hashed
// as it was written): flushed and published through its own handle when its digest is the
// expected one. Throws Failure{FileSystem, <system code>} when the flush or the rename fails.
Publication publishIfGenuine(const HashedFile& candidate, const std::wstring& archivePath,
                             const ReleaseDescriptor& release);

}  // namespace quorvane
