// Named events over process-shared POSIX semaphores, one file in /dev/shm each, named and laid
// out as sem_open names and lays them out, so that a launcher in another process can signal
// them. A manual-reset event is a semaphore whose value stays above zero while signalled.
//
// /dev/shm is open to every user, so a name there proves nothing: anyone may have put a file of
// their own, a link, a directory or a file of the wrong size under it first. A name is therefore
// never followed and its object only mapped after it was judged through the very descriptor
// that maps it. A new event is made whole under no name at all and then linked into place,
// which fails rather than replace an existing object, so nobody sees a half-made event.

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/machine.h"
#include "platform/posix/security/identities.h"
#include "platform/posix/security/security_descriptor.h"
#include "platform/posix/sync/win32_sync.h"

namespace quorvane::layer {

namespace {

constexpr char kObjectDirectory[] = "/dev/shm";
// How often a creator tries again when a name it found taken was gone before it could open it.
constexpr int kCreationTries = 3;

// The file of a Windows object name: letters, digits and "-_." stay, every other byte becomes
// %XX, so that distinct names stay distinct.
std::string objectFileName(LPCWSTR name) {
    std::string result = "sem.quorvane-event-";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : toUtf8(name)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += hex[c >> 4];
            result += hex[c & 0xF];
        }
    }
    return result;
}

// The directory of all named objects. Names in it are only safe from others when it belongs to
// root (or us) and, open to everyone, has the sticky bit, so that nobody removes or replaces a
// file that is not theirs.
ScopedFd openObjectDirectory() {
    ScopedFd directory(::open(kObjectDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!directory.valid() || ::fstat(directory.get(), &info) != 0) {
        failFromErrno();
        return {};
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!trustedOwner || (othersMayWrite && (info.st_mode & S_ISVTX) == 0)) {
        fail(ERROR_ACCESS_DENIED);
        return {};
    }
    return directory;
}

// Whether the open file is an event this process may trust, as a Windows error (0 when it is):
// a plain file of one link, writable by its owner only, the owner this process or SYSTEM, and
// exactly one semaphore long (a shorter one would fault when touched).
DWORD judgeEventFile(int fd, struct stat& info) {
    if (::fstat(fd, &info) != 0) {
        return win32ErrorFromErrno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return ERROR_INVALID_HANDLE;
    }
    const bool trustedOwner = info.st_uid == ::geteuid() || info.st_uid == machine().systemUid;
    if (!trustedOwner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || info.st_nlink != 1) {
        return ERROR_ACCESS_DENIED;
    }
    if (info.st_size != static_cast<off_t>(sizeof(sem_t))) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

sem_t* mapSemaphore(int fd) {
    void* mapped = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<sem_t*>(mapped);
}

// Who owns a new event and which mode bits its owner gets. The layer has only the owner and
// SYSTEM (which passes every mode) to give an event to: a grant to anyone else would make it an
// object that nobody may trust, and is refused. Without a descriptor an event is its creator's,
// as the default DACL of a process makes it.
struct NewObjectSecurity {
    uid_t owner;
    mode_t mode;
};

bool newObjectSecurity(const SECURITY_ATTRIBUTES* attributes, NewObjectSecurity& security) {
    security = {::geteuid(), 0600};
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
        return true;
    }
    DescriptorParts parts;
    if (!readDescriptor(attributes->lpSecurityDescriptor, parts)) {
        return false;
    }
    if (parts.owner && !uidOfSid(*parts.owner, security.owner)) {
        return fail(ERROR_INVALID_OWNER);
    }
    if (!parts.daclPresent) {
        return true;
    }
    // A null DACL lets everyone do everything with a Windows event. Here that would make the
    // event's file writable by anyone, and every process that maps it would then trust memory
    // another user may scribble on: the event is made, as its owner's alone.
    if (parts.daclNull) {
        return true;
    }
    // As Windows reads a DACL: the first entry that names the owner decides.
    bool decided = false;
    bool ownerGranted = false;
    for (const AceEntry& ace : parts.dacl) {
        if ((ace.flags & INHERIT_ONLY_ACE) != 0 ||
            (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE)) {
            continue;
        }
        uid_t uid = 0;
        const bool namesOwner = uidOfSid(ace.sid, uid) && uid == security.owner;
        const bool namesSystem = ace.sid == kSystemSid || ace.sid == kAdministratorsSid;
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE && !namesOwner && !namesSystem) {
            return fail(ERROR_NOT_SUPPORTED);
        }
        if (namesOwner && !decided) {
            decided = true;
            ownerGranted = ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.mask != 0;
        }
    }
    security.mode = ownerGranted ? 0600 : 0;
    return true;
}

bool isSignalled(sem_t* semaphore) {
    int value = 0;
    return ::sem_getvalue(semaphore, &value) == 0 && value > 0;
}

class EventObject final : public WaitableObject {
  public:
    EventObject(MappedSemaphore semaphore, std::string fileName, const struct stat& file,
                bool manualReset, DWORD access, bool creator)
        : semaphore_(std::move(semaphore)),
          fileName_(std::move(fileName)),
          device_(file.st_dev),
          inode_(file.st_ino),
          manualReset_(manualReset),
          access_(access),
          creator_(creator) {}
    ~EventObject() override {
        // The creator's close removes the name; handles already open keep the event alive.
        // Only this event's own file goes, never what someone may have put there since.
        if (creator_) {
            const ScopedFd directory = openObjectDirectory();
            struct stat info {};
            if (directory.valid() &&
                ::fstatat(directory.get(), fileName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                info.st_dev == device_ && info.st_ino == inode_) {
                ::unlinkat(directory.get(), fileName_.c_str(), 0);
            }
        }
    }

    bool canModify() const { return (access_ & (EVENT_MODIFY_STATE | GENERIC_WRITE)) != 0; }
    sem_t* semaphore() const { return semaphore_.get(); }

    // A manual-reset event is only looked at, so concurrent waiters all see it signalled.
    bool takeSignal() override {
        if (!manualReset_) {
            return ::sem_trywait(semaphore_.get()) == 0;
        }
        return isSignalled(semaphore_.get());
    }

  private:
    MappedSemaphore semaphore_;
    std::string fileName_;
    dev_t device_;
    ino_t inode_;
    bool manualReset_;
    DWORD access_;
    bool creator_;
};

// The Windows error for a name that cannot be opened as an event file: a link or a directory
// is not an event, whatever it leads to.
DWORD openError(int error) {
    switch (error) {
        case ELOOP:
        case EISDIR:
            return ERROR_INVALID_HANDLE;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        default:
            return win32ErrorFromErrno(error);
    }
}

// The existing event of `fileName`, or null with the last error set.
EventObject* openExisting(int directory, const std::string& fileName, bool manualReset,
                          DWORD access) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the open up.
    const ScopedFd fd(::openat(directory, fileName.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        fail(openError(errno));
        return nullptr;
    }
    struct stat info {};
    if (const DWORD refused = judgeEventFile(fd.get(), info); refused != ERROR_SUCCESS) {
        fail(refused);
        return nullptr;
    }
    MappedSemaphore semaphore(mapSemaphore(fd.get()));
    if (!semaphore.valid()) {
        failFromErrno();
        return nullptr;
    }
    return new EventObject(std::move(semaphore), fileName, info, manualReset, access, false);
}

// A new event under `fileName`, or null with the last error set: ERROR_ALREADY_EXISTS when
// the name is taken, whatever by. With an empty `fileName` the event gets no name at all.
EventObject* createNew(int directory, const std::string& fileName,
                       const NewObjectSecurity& security, bool manualReset, bool initialState) {
    const ScopedFd fd(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        failFromErrno();
        return nullptr;
    }
    if (::ftruncate(fd.get(), sizeof(sem_t)) != 0) {
        failFromErrno();
        return nullptr;
    }
    if (security.owner != ::geteuid() && ::fchown(fd.get(), security.owner, -1) != 0) {
        if (errno == EPERM) {
            fail(ERROR_INVALID_OWNER);
        } else {
            failFromErrno();
        }
        return nullptr;
    }
    struct stat info {};
    if (::fchmod(fd.get(), security.mode) != 0 || ::fstat(fd.get(), &info) != 0) {
        failFromErrno();
        return nullptr;
    }
    MappedSemaphore semaphore(mapSemaphore(fd.get()));
    if (!semaphore.valid() || ::sem_init(semaphore.get(), 1, initialState ? 1 : 0) != 0) {
        failFromErrno();
        return nullptr;
    }
    if (fileName.empty()) {
        return new EventObject(std::move(semaphore), fileName, info, manualReset, EVENT_ALL_ACCESS,
                               false);
    }
    // linkat refuses to replace an existing name; the /proc name of the descriptor lets an
    // unprivileged process give its nameless file a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), directory, fileName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        failFromErrno();
        return nullptr;
    }
    return new EventObject(std::move(semaphore), fileName, info, manualReset, EVENT_ALL_ACCESS,
                           true);
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    NewObjectSecurity security{};
    if (!newObjectSecurity(eventAttributes, security)) {
        return nullptr;
    }
    const ScopedFd directory = openObjectDirectory();
    if (!directory.valid()) {
        return nullptr;
    }
    // An empty name is no name: the event is this process's alone.
    if (name == nullptr || *name == L'\0') {
        EventObject* created = createNew(directory.get(), std::string(), security,
                                         manualReset != FALSE, initialState != FALSE);
        if (created != nullptr) {
            SetLastError(ERROR_SUCCESS);
        }
        return toHandle(created);
    }
    const std::string fileName = objectFileName(name);
    // As on Windows, an existing event of the name is opened instead, with ERROR_ALREADY_EXISTS;
    // a name that vanishes between the two steps is tried again.
    for (int attempt = 0; attempt < kCreationTries; ++attempt) {
        if (EventObject* created = createNew(directory.get(), fileName, security,
                                             manualReset != FALSE, initialState != FALSE)) {
            SetLastError(ERROR_SUCCESS);
            return toHandle(created);
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return nullptr;
        }
        if (EventObject* existing =
                openExisting(directory.get(), fileName, manualReset != FALSE, EVENT_ALL_ACCESS)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return toHandle(existing);
        }
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return nullptr;
        }
    }
    return nullptr;
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ScopedFd directory = openObjectDirectory();
    if (!directory.valid()) {
        return nullptr;
    }
    // Events are opened by the program only as created by the launcher, which makes them manual
    // reset; the layer has no way to learn the creator's choice from the name.
    return toHandle(openExisting(directory.get(), objectFileName(name), true, desiredAccess));
}

BOOL SetEvent(HANDLE handle) {
    auto* event = objectOf<EventObject>(handle);
    if (event == nullptr) {
        return FALSE;
    }
    if (!event->canModify()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (!isSignalled(event->semaphore()) && ::sem_post(event->semaphore()) != 0) {
        return failFromErrno();
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = objectOf<EventObject>(handle);
    if (event == nullptr) {
        return FALSE;
    }
    if (!event->canModify()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    while (::sem_trywait(event->semaphore()) == 0) {
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto* object = objectOf<WaitableObject>(handle);
    if (object == nullptr) {
        return WAIT_FAILED;
    }
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        if (object->takeSignal()) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE && GetTickCount64() >= deadline) {
            return WAIT_TIMEOUT;
        }
        Sleep(1);
    }
}
