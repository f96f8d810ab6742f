// Job objects with the one limit a setup program asks for: kill on close.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/processes/child.h"
#include "platform/posix/processes/win32_processes.h"

namespace quorvane::layer {

namespace {

// Its processes end when its last handle closes. Unlike Windows, the host does not close the
// handles of a process that is killed: a SIGKILLed owner leaves its job's processes running.
class JobObject final : public KernelObject {
  public:
    ~JobObject() override {
        if (killOnClose_) {
            for (const std::shared_ptr<Child>& child : children_) {
                child->terminate(0);
            }
        }
    }
    void setKillOnClose(bool on) { killOnClose_ = on; }
    void add(std::shared_ptr<Child> child) {
        const std::lock_guard<std::mutex> lock(mutex_);
        children_.push_back(std::move(child));
    }

  private:
    bool killOnClose_ = false;
    std::mutex mutex_;  // two threads may assign processes at once
    std::vector<std::shared_ptr<Child>> children_;
};

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR name) {
    if (name != nullptr) {
        fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return toHandle(new JobObject);
}

BOOL SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                             DWORD infoLength) {
    auto* job = objectOf<JobObject>(handle);
    if (job == nullptr) {
        return FALSE;
    }
    if (infoClass != JobObjectExtendedLimitInformation || info == nullptr ||
        infoLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD flags = static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)
                            ->BasicLimitInformation.LimitFlags;
    if ((flags & ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    job->setKillOnClose(flags != 0);
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE handle, HANDLE processHandle) {
    auto* job = objectOf<JobObject>(handle);
    auto* process = objectOf<ProcessObject>(processHandle);
    if (job == nullptr || process == nullptr) {
        return FALSE;
    }
    // Windows nests jobs; the layer has no use for that.
    if (!process->child()->joinJob()) {
        return fail(ERROR_NOT_SUPPORTED);
    }
    job->add(process->child());
    return TRUE;
}
