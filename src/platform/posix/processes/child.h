#pragma once

// One child process, shared by its process and thread handles and the job that holds it: any
// of them may be closed first.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/posix/base/kernel_object.h"

namespace quorvane::layer {

class Child {
  public:
    // Starts the host process and answers posix_spawn's result, with its id in `pid`.
    using Start = std::function<int(pid_t& pid)>;

    // A child that runs from the start, or one that waits for resume() to run `start`.
    static std::shared_ptr<Child> running(pid_t pid);
    static std::shared_ptr<Child> suspended(Start start);

    // Starts a suspended child: the suspend count it had (1, or 0 when it ran already), or -1
    // with errno set when its host process cannot start (it has then ended with exit code 1).
    int resume();
    // Collects the child once it has ended; false while it runs or waits to be resumed. A
    // console control handler may ask on its own thread while the caller waits: one of them
    // collects.
    bool ended(bool block);
    DWORD exitCode();
    // Ends the child, as TerminateProcess: false (with errno set) when the kill fails, and
    // with EALREADY when it has ended already.
    bool terminate(UINT code);
    // Joins a job; false when it is in one already.
    bool joinJob();

  private:
    Child() = default;
    bool endedLocked(bool block);

    std::mutex mutex_;
    pid_t pid_ = 0;  // 0 until the host process runs
    Start start_;
    bool ended_ = false;
    bool inJob_ = false;
    DWORD exitCode_ = 259;  // STILL_ACTIVE
    long long terminatedWith_ = -1;
};

// The process handle: signalled once the child has ended, as a Windows process is.
class ProcessObject final : public WaitableObject {
  public:
    explicit ProcessObject(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    bool takeSignal() override { return child_->ended(false); }
    const std::shared_ptr<Child>& child() const { return child_; }

  private:
    std::shared_ptr<Child> child_;
};

// The primary thread's handle, which resumes a suspended child.
class ThreadObject final : public KernelObject {
  public:
    explicit ThreadObject(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    const std::shared_ptr<Child>& child() const { return child_; }

  private:
    std::shared_ptr<Child> child_;
};

}  // namespace quorvane::layer
