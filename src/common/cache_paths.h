#pragma once

#include <array>
#include <string>

namespace quorvane {

// Every path a run or a cleanup uses in one cache directory, built from the cache names
// (cachePathsIn) once the layout has checked the directory, and kept in the run context. Handed
// down to whatever works on the files, so that a reader sees each path come from here.
struct CachePaths {
    std::wstring cacheDir;
    std::wstring statusPath;
    std::wstring statusTemporaryPath;
    std::wstring lockPath;
    std::wstring partPath;       // the file the engines fill
    std::wstring validatorPath;  // the single stream's validator for resuming it
    std::wstring archivePath;    // the published payload
    std::wstring binPath;        // a finished payload of another producer
    std::array<std::wstring, 4> segmentPaths;
    std::wstring segmentStatePath;
    std::wstring cancelFlagPath;
};

}  // namespace quorvane
