/*
 * Tracks one child process from an optional delayed start to its exit code. A pid_ of 0 means that
 * it has not been started; once ended_ is set, the exit code is final and the process is not
 * waited for again. The public calls on an existing child take mutex_, so a blocking ended() holds
 * up the others until the child exits.
 */
#include "platform/posix/processes/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace quorvane::layer {

std::shared_ptr<Child> Child::running(pid_t pid) {
    std::shared_ptr<Child> child(new Child);
    child->pid_ = pid;
    return child;
}

std::shared_ptr<Child> Child::suspended(Start start) {
    std::shared_ptr<Child> child(new Child);
    child->start_ = std::move(start);
    return child;
}

// Returns 1 when the child was started, 0 when there was nothing to start, and -1 with errno set
// when the start failed, which also ends the child with exit code 1.
int Child::resume() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!start_) {
        return 0;
    }
    // A child terminated before it ran has no start left either.
    const Start start = std::exchange(start_, {});
    pid_t pid = 0;
    if (const int spawned = start(pid); spawned != 0) {
        ended_ = true;
        exitCode_ = 1;
        errno = spawned;
        return -1;
    }
    pid_ = pid;
    return 1;
}

bool Child::ended(bool block) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return endedLocked(block);
}

bool Child::endedLocked(bool block) {
    // An unstarted child must not reach waitpid, where 0 stands for any child in the caller's
    // process group.
    if (ended_ || pid_ == 0) {
        return ended_;
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid_) {
        ended_ = true;
        // The code given to terminate replaces the host status, which for SIGKILL would give 128 +
        // 9 = 137.
        if (terminatedWith_ >= 0) {
            exitCode_ = static_cast<DWORD>(terminatedWith_);
        } else if (WIFEXITED(status)) {
            exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
        } else {
            exitCode_ = 128 + static_cast<DWORD>(WTERMSIG(status));
        }
    }
    return ended_;
}

DWORD Child::exitCode() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return exitCode_;
}

bool Child::terminate(UINT code) {
    // Under the lock, so that the id cannot be collected, and reused by another process,
    // between the check and the kill.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (endedLocked(false)) {
        errno = EALREADY;
        return false;
    }
    if (pid_ == 0) {
        start_ = {};
        ended_ = true;
        exitCode_ = code;
        return true;
    }
    terminatedWith_ = static_cast<long long>(code);
    if (::kill(pid_, SIGKILL) != 0) {
        return false;
    }
    endedLocked(true);
    return true;
}

bool Child::joinJob() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !std::exchange(inJob_, true);
}

}  // namespace quorvane::layer
