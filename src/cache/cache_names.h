#pragma once

// Every name the program keeps in a cache directory. Where the cache lives and the two files a
// setup program reads belong to what it and the program agree on (common/setup_interface.h); the
// rest are the program's own, here. Paths are built from these by cachePathsIn; no other file
// spells a cache name.

#include <array>

#include "common/setup_interface.h"

namespace quorvane {

// The chain below ProgramData (kProductDirectoryName, kCacheRootName), the status file
// (kStatusName) and the published payload (kArchiveName): common/setup_interface.h.

// Held open without sharing by the one run or cleanup working in the directory.
inline constexpr const wchar_t* kLockName = L"download.lock";
// The file the next status record is written to before it replaces the last one.
inline constexpr const wchar_t* kStatusTemporaryName = L"status.tmp";
// The file the engines fill, and the single stream's validator for resuming it.
inline constexpr const wchar_t* kPartName = L"payload.part";
inline constexpr const wchar_t* kValidatorName = L"validator.txt";
// The segmented engine's four files and the entity they belong to.
inline constexpr std::array<const wchar_t*, 4> kSegmentNames{L"segment-0.part", L"segment-1.part",
                                                             L"segment-2.part", L"segment-3.part"};
inline constexpr const wchar_t* kSegmentStateName = L"segments.validator.txt";
// A finished payload another producer left.
inline constexpr const wchar_t* kBinName = L"payload.bin";
// A cancel flag that no option ever sets; cleanup removes the name all the same.
inline constexpr const wchar_t* kCancelFlagName = L"cancel.flag";

}  // namespace quorvane
