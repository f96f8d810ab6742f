#include "cache/cache_layout.h"

#include <vector>

#include "cache/cache_names.h"
#include "cache/directory_security.h"
#include "cache/file_io.h"
#include "common/failure.h"
#include "platform/ascii_case.h"

namespace quorvane {

CachePaths cachePathsIn(const std::wstring& cacheDir) {
    CachePaths paths;
    paths.cacheDir = cacheDir;
    paths.statusPath = joinPath(cacheDir, kStatusName);
    paths.statusTemporaryPath = joinPath(cacheDir, kStatusTemporaryName);
    paths.lockPath = joinPath(cacheDir, kLockName);
    paths.partPath = joinPath(cacheDir, kPartName);
    paths.validatorPath = joinPath(cacheDir, kValidatorName);
    paths.archivePath = joinPath(cacheDir, kArchiveName);
    paths.binPath = joinPath(cacheDir, kBinName);
    for (std::size_t i = 0; i < kSegmentNames.size(); ++i) {
        paths.segmentPaths[i] = joinPath(cacheDir, kSegmentNames[i]);
    }
    paths.segmentStatePath = joinPath(cacheDir, kSegmentStateName);
    paths.cancelFlagPath = joinPath(cacheDir, kCancelFlagName);
    return paths;
}

CacheLayout prepareCacheLayout(const std::wstring& requestedCacheDir,
                               const std::wstring& expectedDigest) {
    const std::wstring requested = fullPathName(requestedCacheDir);

    CoTaskMemory<PWSTR> knownFolder;
    const HRESULT folderResult =
        ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, knownFolder.put());
    if (FAILED(folderResult)) {
        throwFailure(FailureKind::FileSystem, ERROR_PATH_NOT_FOUND, false, L"ProgramData",
                     L"the known folder is not known on this machine");
    }
    const std::wstring programData = knownFolder.get();
    knownFolder.reset();

    const std::wstring productDir = joinPath(programData, kProductDirectoryName);
    const std::wstring cacheRoot = joinPath(productDir, kCacheRootName);
    const std::wstring expected = joinPath(cacheRoot, expectedDigest);
    if (!compareIgnoringCase(requested, expected)) {
        throwFailure(FailureKind::FileSystem, ERROR_BAD_PATHNAME, false, requested,
                     L"the path given is not the expected cache directory " + expected);
    }
    // The caller's spelling has only been compared: a name in other letter case may lead to
    // another directory wherever names are case-sensitive, so every later use takes the paths
    // built here.
    CacheLayout layout{cachePathsIn(expected), {}};

    checkLocalDirectory(productDir.substr(0, productDir.rfind(L'\\')));
    // Each level stays open while the next is made in it, and the cache directory for the run.
    // The two above it are judged without data access, as the levels above them are: an
    // administrator may have made them readable to every user, and then no user's open of them
    // may refuse the run. The cache directory is the program's own and is made private.
    const FileHandle productDirHandle = createSecureDirectory(productDir);
    const FileHandle cacheRootHandle = createSecureDirectory(cacheRoot);
    layout.directory = createPrivateDirectory(expected);
    return layout;
}

void checkStatusPath(const std::wstring& requestedStatusPath, const CachePaths& paths) {
    const std::wstring requested = fullPathName(requestedStatusPath);
    if (!compareIgnoringCase(requested, paths.statusPath)) {
        throwFailure(FailureKind::FileSystem, ERROR_BAD_PATHNAME, false, requested,
                     L"the path given is not the expected status file " + paths.statusPath);
    }
}

std::wstring fullPathName(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"its full path cannot be formed");
    }
    std::vector<wchar_t> buffer(needed);
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (written == 0) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"its full path cannot be formed");
    }
    return std::wstring(buffer.data());
}

void checkLocalDirectory(const std::wstring& path) {
    const std::size_t n = path.size();
    if (n < 4 || path[1] != L':' || path[2] != L'\\') {
        throwFailure(FailureKind::FileSystem, ERROR_BAD_PATHNAME, false, path,
                     L"it is not a path on a drive letter");
    }
    if (path.find(L':', 2) != std::wstring::npos) {
        throwFailure(FailureKind::FileSystem, ERROR_BAD_PATHNAME, false, path,
                     L"a colon after the drive names an alternate data stream");
    }
    const std::wstring root{path[0], L':', L'\\'};
    if (::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) {
        throwFailure(FailureKind::FileSystem, ERROR_BAD_PATHNAME, false, path,
                     L"it is not on a fixed drive");
    }
    // Every level is judged through its own handle, and all of them stay open until the last
    // is judged. The handles ask for no data access, so no other user's open of these shared
    // directories can refuse them; that only administrators may rename or replace them is what
    // keeps them in place.
    std::vector<FileHandle> levels;
    for (std::size_t i = 3; i <= n; ++i) {
        if (i < n && path[i] != L'\\') {
            continue;
        }
        const std::wstring level = path.substr(0, i);
        levels.push_back(openDirectoryEntry(level));
        requireRealDirectory(levels.back().get(), level);
    }
}

}  // namespace quorvane
