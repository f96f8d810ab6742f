#pragma once

// Where the cache directory must be, and its creation and checks before any file in it is used.
// Every failure is Failure{FileSystem, code, not retryable}.

#include <string>

namespace quorvane {

// Resolves context().cacheDir to its full path and requires it to be
// ProgramData\Quorvane\InstallerCache\<expected digest> (ignoring ASCII case; 161 otherwise;
// 3 when ProgramData is unknown) on a fixed drive with no reparse point on the way (161, 5);
// creates and verifies the three directories below ProgramData; requires context().statusPath
// to be status.txt in it (161); then fills the cache file paths. Each failure names the path or
// the level of the chain it refused, and why.
// Directories made before a failure stay.
void prepareCacheLayout();

// The absolute form of `path` as GetFullPathNameW gives it; throws its system code.
std::wstring fullPathName(const std::wstring& path);

// Returns when `path` is a drive-letter path of at least four characters without a later ":",
// on a fixed drive (161 otherwise), and it and every directory above it is a real directory,
// no reparse point (5, or the system code when one cannot be opened or read). Each level is
// judged through a handle of the entry itself that asks for no data access, and by its name
// (requireRealDirectory); the handles are held until the last is judged.
void checkLocalDirectory(const std::wstring& path);

}  // namespace quorvane
