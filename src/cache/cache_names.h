#pragma once

// Where the cache lives and every name the program keeps in a cache directory. Paths are built
// from these by cachePathsIn; no other file spells a cache name.

#include <array>

namespace quorvane {

// The chain below ProgramData: <ProgramData>\Quorvane\InstallerCache\<expected digest>.
inline constexpr const wchar_t* kProductDirectoryName = L"Quorvane";
inline constexpr const wchar_t* kCacheRootName = L"InstallerCache";

// Held open without sharing by the one run or cleanup working in the directory.
inline constexpr const wchar_t* kLockName = L"download.lock";
// The last status record, and the file it is written to before it replaces it.
inline constexpr const wchar_t* kStatusName = L"status.txt";
inline constexpr const wchar_t* kStatusTemporaryName = L"status.tmp";
// The file the engines fill, and the single stream's validator for resuming it.
inline constexpr const wchar_t* kPartName = L"payload.part";
inline constexpr const wchar_t* kValidatorName = L"validator.txt";
// The segmented engine's four files and the entity they belong to.
inline constexpr std::array<const wchar_t*, 4> kSegmentNames{L"segment-0.part", L"segment-1.part",
                                                             L"segment-2.part", L"segment-3.part"};
inline constexpr const wchar_t* kSegmentStateName = L"segments.validator.txt";
// The published payload, and a finished payload another producer left.
inline constexpr const wchar_t* kArchiveName = L"payload.7z";
inline constexpr const wchar_t* kBinName = L"payload.bin";
// A cancel flag that no option ever sets; cleanup removes the name all the same.
inline constexpr const wchar_t* kCancelFlagName = L"cancel.flag";

}  // namespace quorvane
