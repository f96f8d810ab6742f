#include "verify/publication.h"

#include <cstddef>
#include <vector>

#include "cache/file_io.h"
#include "common/failure.h"
#include "verify/file_digest.h"

namespace quorvane {

namespace {

// Moves the open file to `newPath`, failing when a file of that name exists.
void renameOpenFile(HANDLE file, const std::wstring& newPath) {
    const DWORD nameBytes = static_cast<DWORD>(newPath.size() * sizeof(wchar_t));
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    std::copy(newPath.begin(), newPath.end(), rename->FileName);
    if (!::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size()))) {
        const DWORD error = ::GetLastError();
        throwFailure(FailureKind::FileSystem, error, false, L"publishing " + newPath,
                     error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                         ? L"a file of that name appeared while the payload was verified"
                         : std::wstring());
    }
}

}  // namespace

Publication publishIfGenuine(const std::wstring& path, const std::wstring& archivePath,
                             const ReleaseDescriptor& release) {
    // Delete access for the rename, write access for the flush; sharing only reading keeps
    // writers, deleters and renamers of that name away until the verified file is in place.
    FileHandle candidate =
        safeOpen(path, GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_EXISTING, FILE_SHARE_READ);
    std::wstring digest = digestOfOpenFile(candidate.get(), release.expectedSize);
    return publishIfGenuine(HashedFile{std::move(candidate), path, std::move(digest)}, archivePath,
                            release);
}

Publication publishIfGenuine(const HashedFile& candidate, const std::wstring& archivePath,
                             const ReleaseDescriptor& release) {
    Publication publication{.digest = candidate.digest};
    if (!isExpectedDigest(candidate.digest, release.expectedDigest)) {
        return publication;
    }
    // The name payload.7z, and the "complete" record after it, may outlive a power cut only
    // with the bytes that were verified: whoever wrote them (the merge, another producer's
    // payload.bin) may not have flushed them. A rename lost to a cut leaves the candidate,
    // which the next run verifies and publishes without downloading again.
    flushFile(candidate.file.get(), candidate.path);
    renameOpenFile(candidate.file.get(), archivePath);
    publication.published = true;
    return publication;
}

}  // namespace quorvane
