#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"

namespace quorvane {

// The run state. Lives for the whole process; owns the cancel event, the lock file handle and
// the cache directory handle, which close at process exit. Only the main thread writes it.
struct DownloadContext {
    std::wstring cacheDir;
    std::wstring statusPath;
    std::wstring partPath;       // cacheDir\payload.part: the file the engines fill
    std::wstring archivePath;    // cacheDir\payload.7z: the published payload
    std::wstring binPath;        // cacheDir\payload.bin: a finished payload of another producer
    std::wstring validatorPath;  // cacheDir\validator.txt: the single stream's validator
    std::wstring cancelEventName;
    EventHandle cancelEvent;
    FileHandle lockHandle;
    // The cache directory as it was checked, held without delete sharing for the run, so that
    // it cannot be renamed or replaced under the paths built on its name.
    FileHandle cacheDirHandle;
    std::uint64_t bytesDone = 0;
    std::uint64_t speedBytesPerSec = 0;
    std::uint64_t speedBaseBytes = 0;
    std::uint64_t speedBaseTick = 0;
    std::uint64_t lastStatusTick = 0;
    std::int32_t attempt = 0;
};

// The process-wide run state.
DownloadContext& context();

}  // namespace quorvane
