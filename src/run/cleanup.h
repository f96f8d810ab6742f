#pragma once

#include <string>

namespace quorvane {

// The cleanup mode: deletes what the program keeps in `cacheDir`, then the directory itself.
// Returns 0 when the directory is gone; every other outcome is a thrown Failure.
int runCleanup(const std::wstring& cacheDir);

}  // namespace quorvane
