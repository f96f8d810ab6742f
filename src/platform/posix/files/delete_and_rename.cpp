// Deletes and renames of files under the share modes of their open handles: a name is removed
// or replaced only under its file's gate (share_modes.h), so no open can slip in between the
// check and the change.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/share_modes.h"
#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

namespace {

// Opens `hostPath` for a delete or a rename of that name, or returns -1 when the name cannot
// carry share marks (a link, a name the process may not read); errno then tells which.
int openForDelete(const std::string& hostPath) {
    return ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// True when `fd` may take delete access under the other handles' share modes. Call under a gate.
bool deleteAllowed(int fd) {
    return shareCompatible(fd, kDeleteAccess,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// The share gates of a rename's two files, taken in a fixed order so that two opposite moves
// cannot wait on each other; -1 for a file that has none.
struct RenameGates {
    std::optional<ShareGate> first;
    std::optional<ShareGate> second;

    void take(int firstFd, int secondFd) {
        if (firstFd >= 0) {
            first.emplace(firstFd);
        }
        if (secondFd >= 0) {
            second.emplace(secondFd);
        }
    }
    bool open() const { return (!first || first->open()) && (!second || second->open()); }
};

// The host rename, once the share rules allow it.
BOOL renameOnHost(const std::string& from, const std::string& to, bool replace,
                  bool directoryOverFile) {
    // The host renames a directory only onto a directory. Over a file it takes the file's place
    // by an exchange, and the file, now under the directory's old name, goes.
    if (directoryOverFile) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0 ||
            ::unlink(from.c_str()) != 0) {
            return failFromErrno(to);
        }
        return TRUE;
    }
    // A rename onto its own name replaces nothing and succeeds.
    const unsigned flags = replace || from == to ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
        if (errno == EEXIST) {
            return fail(ERROR_ALREADY_EXISTS);
        }
        return failFromErrno(::access(from.c_str(), F_OK) != 0 ? from : to);
    }
    return TRUE;
}

// Renames under the gates of both names, which are taken in a fixed order so that two opposite
// moves cannot wait on each other. `handleFd`, when not -1, is the descriptor of the handle that
// renames its own file: its own marks then do not count against it.
BOOL renameChecked(const std::string& from, const std::string& to, bool replace,
                   int handleFd = -1) {
    ScopedFd opened(handleFd >= 0 ? -1 : openForDelete(from));
    const int sourceFd = handleFd >= 0 ? handleFd : opened.get();
    ScopedFd target(replace ? openForDelete(to) : -1);
    struct stat sourceInfo {};
    struct stat targetInfo {};
    const bool haveSource = sourceFd >= 0 && ::fstat(sourceFd, &sourceInfo) == 0;
    const bool haveTarget = target.get() >= 0 && ::fstat(target.get(), &targetInfo) == 0;
    if (haveSource && haveTarget && sourceInfo.st_ino == targetInfo.st_ino &&
        sourceInfo.st_dev == targetInfo.st_dev) {
        target.reset(-1);
    }
    const bool sourceFirst = !haveTarget || !haveSource || sourceInfo.st_ino < targetInfo.st_ino;
    RenameGates gates;
    gates.take(sourceFirst ? sourceFd : target.get(), sourceFirst ? target.get() : sourceFd);
    if (!gates.open()) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    if (sourceFd >= 0 && !deleteAllowed(sourceFd)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    // A handle renames the file it holds; should its name lead elsewhere by now (a change made
    // around the share rules), refuse rather than move another file.
    struct stat named {};
    if (handleFd >= 0 && (::lstat(from.c_str(), &named) != 0 || !haveSource ||
                          named.st_ino != sourceInfo.st_ino || named.st_dev != sourceInfo.st_dev)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A file that is open cannot be replaced by a rename, whatever its handles share.
    if (target.get() >= 0 && heldElsewhere(target.get())) {
        return fail(ERROR_ACCESS_DENIED);
    }
    const bool directoryOverFile = replace && haveSource && haveTarget &&
                                   S_ISDIR(sourceInfo.st_mode) && !S_ISDIR(targetInfo.st_mode);
    return renameOnHost(from, to, replace, directoryOverFile);
}

// The host name that a rename to `newName` (host form `to`) gives the entry at `from`. Looked up
// without regard to case, a new name can lead back to the entry itself: the entry then takes the
// spelling as given, so that a rename that changes only the case stores the new case.
std::string renameTarget(const std::string& from, const std::string& to,
                         const std::wstring& newName) {
    if (to != from) {
        return to;
    }
    std::wstring full(::GetFullPathNameW(newName.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD length =
        ::GetFullPathNameW(newName.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length);
    const std::string name = toUtf8(full.substr(full.find_last_of(L'\\') + 1));
    return hostChild(hostParent(from), name);
}

// Makes a rename durable: syncs the directories of both names.
BOOL syncDirectories(const std::string& from, const std::string& to) {
    std::vector<std::string> directories{hostParent(to)};
    if (hostParent(from) != directories.front()) {
        directories.push_back(hostParent(from));
    }
    for (const std::string& directory : directories) {
        ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            return failFromErrno();
        }
    }
    return TRUE;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string host;
    if (fileName == nullptr || !toHostPath(fileName, host)) {
        return FALSE;
    }
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) {
        return failFromErrno(host);
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // The name is removed under the file's gate, so no open can slip in between check and unlink.
    ScopedFd fd(S_ISREG(info.st_mode) ? openForDelete(host) : -1);
    if (fd.get() >= 0) {
        const ShareGate gate(fd.get());
        if (!gate.open() || !deleteAllowed(fd.get())) {
            return fail(ERROR_SHARING_VIOLATION);
        }
        if (::unlink(host.c_str()) != 0) {
            return failFromErrno(host);
        }
        return TRUE;
    }
    if (::unlink(host.c_str()) != 0) {
        return failFromErrno(host);
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    std::string from;
    std::string to;
    if (existingFileName == nullptr || newFileName == nullptr ||
        !toHostPath(existingFileName, from) || !toHostPath(newFileName, to)) {
        return FALSE;
    }
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        return failFromErrno(from);
    }
    to = renameTarget(from, to, newFileName);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (replace && to != from && ::lstat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (!renameChecked(from, to, replace)) {
        return FALSE;
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        return syncDirectories(from, to);
    }
    return TRUE;
}

// Only renames are offered: the one use is moving a verified file under its final name through
// the handle that was used to verify it, so that no other file can take its place in between.
// The layer makes such a rename durable at once.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD bufferSize) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    if (infoClass != FileRenameInfo || rename == nullptr || bufferSize < sizeof(FILE_RENAME_INFO) ||
        rename->RootDirectory != nullptr ||
        rename->FileNameLength > bufferSize - offsetof(FILE_RENAME_INFO, FileName)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->canDelete() || !object->linkPath().empty()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    const std::wstring newName(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
    std::string to;
    if (!toHostPath(newName, to)) {
        return FALSE;
    }
    const std::string from = object->hostPath();
    to = renameTarget(from, to, newName);
    if (!renameChecked(from, to, rename->ReplaceIfExists != 0, object->fd()) ||
        !syncDirectories(from, to)) {
        return FALSE;
    }
    object->renamedTo(to);
    return TRUE;
}
