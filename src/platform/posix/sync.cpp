// Named events over POSIX named semaphores, so that a launcher in another process can signal
// them. A manual-reset event is a semaphore whose value stays above zero while signalled.

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/posix/kernel_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/text.h"
#include "platform/posix/win32_sync.h"

namespace quorvane::layer {

namespace {

class EventObject final : public KernelObject {
public:
    EventObject(sem_t* semaphore, std::string name, bool manualReset, DWORD access, bool owner)
        : semaphore_(semaphore), name_(std::move(name)), manualReset_(manualReset),
          access_(access), owner_(owner) {}
    ~EventObject() override {
        ::sem_close(semaphore_);
        // The creator's close removes the name; handles already open keep the event alive.
        if (owner_) {
            ::sem_unlink(name_.c_str());
        }
    }

    bool canModify() const { return (access_ & (EVENT_MODIFY_STATE | GENERIC_WRITE)) != 0; }
    bool manualReset() const { return manualReset_; }
    sem_t* semaphore() const { return semaphore_; }

private:
    sem_t* semaphore_;
    std::string name_;
    bool manualReset_;
    DWORD access_;
    bool owner_;
};

// A legal semaphore name for a Windows object name: letters, digits and "-_." stay, every other
// byte becomes %XX, so that distinct names stay distinct.
std::string semaphoreName(LPCWSTR name) {
    std::string result = "/quorvane-event-";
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

bool isSignalled(sem_t* semaphore) {
    int value = 0;
    return ::sem_getvalue(semaphore, &value) == 0 && value > 0;
}

}  // namespace

}  // namespace quorvane::layer

using quorvane::layer::EventObject;
using quorvane::layer::isSignalled;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::string semName = quorvane::layer::semaphoreName(name);
    bool created = true;
    sem_t* semaphore = ::sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, initialState ? 1 : 0);
    if (semaphore == SEM_FAILED && errno == EEXIST) {
        created = false;
        semaphore = ::sem_open(semName.c_str(), 0);
    }
    if (semaphore == SEM_FAILED) {
        quorvane::layer::failFromErrno();
        return nullptr;
    }
    auto* event = new EventObject(semaphore, semName, manualReset != FALSE, EVENT_ALL_ACCESS, created);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return quorvane::layer::toHandle(event);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string semName = quorvane::layer::semaphoreName(name);
    sem_t* semaphore = ::sem_open(semName.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        quorvane::layer::failFromErrno();
        return nullptr;
    }
    // Events are opened by the program only as created by the launcher, which makes them manual
    // reset; the layer has no way to learn the creator's choice from the name.
    return quorvane::layer::toHandle(new EventObject(semaphore, semName, true, desiredAccess, false));
}

BOOL SetEvent(HANDLE handle) {
    auto* event = quorvane::layer::objectOf<EventObject>(handle);
    if (event == nullptr) {
        return FALSE;
    }
    if (!event->canModify()) {
        return quorvane::layer::fail(ERROR_ACCESS_DENIED);
    }
    if (!quorvane::layer::isSignalled(event->semaphore()) && ::sem_post(event->semaphore()) != 0) {
        return quorvane::layer::failFromErrno();
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = quorvane::layer::objectOf<EventObject>(handle);
    if (event == nullptr) {
        return FALSE;
    }
    if (!event->canModify()) {
        return quorvane::layer::fail(ERROR_ACCESS_DENIED);
    }
    while (::sem_trywait(event->semaphore()) == 0) {
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto* event = quorvane::layer::objectOf<EventObject>(handle);
    if (event == nullptr) {
        return WAIT_FAILED;
    }
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        // A manual-reset event is only looked at, so concurrent waiters all see it signalled.
        const bool signalled = event->manualReset() ? isSignalled(event->semaphore())
                                                    : ::sem_trywait(event->semaphore()) == 0;
        if (signalled) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE && GetTickCount64() >= deadline) {
            return WAIT_TIMEOUT;
        }
        Sleep(1);
    }
}
