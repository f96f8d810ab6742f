#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

// One real child process with its standard output captured on a reader thread while it runs.
// The destructor kills a child that is still running and waits for it.
class ChildProcess {
  public:
    // Starts `argv[0]` with `argv`; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until `ready` holds for the output so far; false when the output ended or `timeout`
    // passed first.
    bool waitForOutput(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds timeout);
    void signal(int number);
    // Waits for the end; the exit status, or 128 + the signal that ended the child.
    int wait();
    // The whole output; complete once wait() has returned.
    std::string output();

  private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    bool ended_ = false;
};

// Runs `argv` to its end; the exit status and the output.
struct Finished {
    int exitStatus;
    std::string output;
};
Finished runToEnd(std::vector<std::string> argv);

}  // namespace quorvane::test
