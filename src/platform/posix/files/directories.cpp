// Directory creation and removal. A directory created with a security descriptor starts with no
// rights at all and gets its owner, group and mode from the descriptor before anyone can enter.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/share_modes.h"
#include "platform/posix/machine.h"
#include "platform/posix/security/host_rights.h"
#include "platform/posix/security/identities.h"
#include "platform/posix/security/security_descriptor.h"

namespace quorvane::layer {

namespace {

// A name that another process swaps meanwhile must never lead the creation elsewhere: the new
// directory is made, opened, given its owner and mode, and removed on failure relative to one
// descriptor of its parent, and only once it is known to be the one just made.
struct NewDirectory {
    ScopedFd parentFd;
    std::string leaf;
    ScopedFd fd;

    // Removes the directory that `fd` holds, when its name still leads to it.
    BOOL undo(DWORD code) {
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) == 0 &&
            ::fstatat(parentFd.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            ::unlinkat(parentFd.get(), leaf.c_str(), AT_REMOVEDIR);
        }
        return fail(code);
    }
};

// The owner and group that a new directory's descriptor names, as host ids; -1 leaves either
// as the host makes it.
struct NewOwner {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Step 1: the security descriptor asked for, with an owner and group the host knows.
BOOL readRequestedDescriptor(LPSECURITY_ATTRIBUTES securityAttributes, DescriptorParts& parts,
                             NewOwner& owner) {
    if (securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr &&
        !readDescriptor(securityAttributes->lpSecurityDescriptor, parts)) {
        return FALSE;
    }
    if (parts.owner && !uidOfSid(*parts.owner, owner.uid)) {
        return fail(ERROR_INVALID_OWNER);
    }
    if (parts.group && !gidOfSid(*parts.group, owner.gid)) {
        return fail(ERROR_INVALID_PRIMARY_GROUP);
    }
    return TRUE;
}

// NTFS's journal commits a directory's creation ahead of any later write-through; here only a
// sync of the parent makes the name durable, without which a power cut takes it and everything
// synced below it. fsync refuses an O_PATH descriptor: its /proc name reopens the same parent.
BOOL syncParent(const NewDirectory& made, const std::string& hostPath) {
    const std::string parent = "/proc/self/fd/" + std::to_string(made.parentFd.get());
    const ScopedFd readable(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid() || ::fsync(readable.get()) != 0) {
        return failFromErrno(hostPath);
    }
    return TRUE;
}

// Step 2: the directory made without any rights below one descriptor of its parent, and opened
// as the one just made.
BOOL makeWithoutRights(const std::string& hostPath, NewDirectory& made, struct stat& parentInfo) {
    made.leaf = hostPath.substr(hostPath.find_last_of('/') + 1);
    if (made.leaf.empty()) {
        // The root, which exists. Not assigned from a literal: GCC 12 at -O2 reports a false
        // overlap (-Wrestrict) inside std::string::assign for that.
        made.leaf.push_back('.');
    }
    made.parentFd.reset(::open(hostParent(hostPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A missing parent is a missing path, whichever component is absent.
    if (!made.parentFd.valid()) {
        return errno == ENOENT ? fail(ERROR_PATH_NOT_FOUND) : failFromErrno(hostPath);
    }
    if (::fstat(made.parentFd.get(), &parentInfo) != 0) {
        return failFromErrno(hostPath);
    }
    if (::mkdirat(made.parentFd.get(), made.leaf.c_str(), 0) != 0) {
        if (errno == EEXIST) {
            // An earlier run may have died between making it and syncing its parent.
            return syncParent(made, hostPath) ? fail(ERROR_ALREADY_EXISTS) : FALSE;
        }
        return errno == ENOENT ? fail(ERROR_PATH_NOT_FOUND) : failFromErrno(hostPath);
    }
    // O_PATH opens the new directory although its mode grants nothing, and O_NOFOLLOW keeps a
    // name swapped for a link meanwhile from being followed.
    made.fd.reset(::openat(made.parentFd.get(), made.leaf.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.fd.valid()) {
        return errno == ELOOP || errno == ENOTDIR ? fail(ERROR_ACCESS_DENIED)
                                                  : failFromErrno(hostPath);
    }
    // What the name now leads to must be what this call made: this process's, with no rights
    // yet. Anything else was put there by someone else and is left alone.
    struct stat info {};
    if (::fstat(made.fd.get(), &info) != 0) {
        return failFromErrno(hostPath);
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0) {
        return fail(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

// Step 3: the descriptor's owner, group and rights given to the directory just made, which is
// removed again when any of them cannot be.
BOOL applyDescriptor(NewDirectory& made, const DescriptorParts& parts, NewOwner owner,
                     const struct stat& parentInfo, const std::string& hostPath) {
    if (::fchownat(made.fd.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH) != 0) {
        return made.undo(errno == EPERM ? ERROR_INVALID_OWNER
                                        : win32ErrorFromErrno(errno, hostPath));
    }
    // fchmod and fremovexattr refuse an O_PATH descriptor; its /proc name reaches the same
    // directory.
    const std::string self = "/proc/self/fd/" + std::to_string(made.fd.get());
    // A protected DACL takes nothing from what the host copied from the parent's default ACL.
    if (parts.daclPresent && (parts.control & SE_DACL_PROTECTED) != 0 && !dropHostAcls(self)) {
        return made.undo(win32ErrorFromErrno(errno, hostPath));
    }
    struct stat info {};
    if (::fstat(made.fd.get(), &info) != 0) {
        return made.undo(win32ErrorFromErrno(errno, hostPath));
    }
    // Without a DACL of its own, a new directory takes the rights of its parent, as Windows
    // hands down the parent's inheritable entries.
    const mode_t mode = parts.daclPresent ? modeOfDacl(parts, info.st_uid, info.st_gid)
                                          : (parentInfo.st_mode & 0777);
    if (::chmod(self.c_str(), mode) != 0) {
        return made.undo(win32ErrorFromErrno(errno, hostPath));
    }
    return TRUE;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
    if (pathName == nullptr) {
        return fail(ERROR_PATH_NOT_FOUND);
    }
    std::string hostPath;
    if (!toHostPath(pathName, hostPath)) {
        return FALSE;
    }
    DescriptorParts parts;
    NewOwner owner;
    NewDirectory made;
    struct stat parentInfo {};
    if (!readRequestedDescriptor(securityAttributes, parts, owner) ||
        !makeWithoutRights(hostPath, made, parentInfo)) {
        return FALSE;
    }
    if (!applyDescriptor(made, parts, owner, parentInfo, hostPath)) {
        return FALSE;
    }
    return syncParent(made, hostPath) ? TRUE : made.undo(::GetLastError());
}

// Host links do not say whether they stand for a file or a directory; a link is refused as a
// file would be, and nothing behind it is touched.
BOOL RemoveDirectoryW(LPCWSTR pathName) {
    if (pathName == nullptr) {
        return fail(ERROR_PATH_NOT_FOUND);
    }
    std::string hostPath;
    if (!toHostPath(pathName, hostPath)) {
        return FALSE;
    }
    struct stat info {};
    if (::lstat(hostPath.c_str(), &info) != 0) {
        return failFromErrno(hostPath);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ERROR_DIRECTORY);
    }
    // Windows holds the process's current directory open without delete sharing.
    std::string currentHost;
    struct stat current {};
    if (toHostPath(currentDirectory(), currentHost) && ::stat(currentHost.c_str(), &current) == 0 &&
        current.st_dev == info.st_dev && current.st_ino == info.st_ino) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    // As a file's deletion, a directory's removal takes delete access under its gate: a handle
    // that does not share deletion keeps the directory. One the process cannot read carries no
    // share marks.
    const ScopedFd fd(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<ShareGate> gate;
    if (fd.get() >= 0) {
        gate.emplace(fd.get());
        if (!gate->open() ||
            !shareCompatible(fd.get(), kDeleteAccess,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
            return fail(ERROR_SHARING_VIOLATION);
        }
    }
    if (::rmdir(hostPath.c_str()) != 0) {
        return failFromErrno(hostPath);
    }
    return TRUE;
}
