#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

// What a child's standard output is connected to.
enum class StandardOutput {
    Captured,          // a pipe read to its end
    FirstLineOnly,     // a pipe whose reader closes it once the first line has arrived
    FullAndNeverRead,  // a 4 KiB pipe, filled before the start, that nobody reads
    Closed,            // no descriptor at all
};

// One real child process with its standard output and standard error captured on reader threads
// while it runs. The destructor kills a child that is still running and waits for it.
class ChildProcess {
  public:
    // Starts `argv[0]` with `argv`; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv,
                          StandardOutput output = StandardOutput::Captured);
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
    // Waits at most `timeout` for the end; false (the child still running) when it passed.
    bool waitFor(std::chrono::milliseconds timeout);
    // The whole output (what the reader took of it); complete once wait() has returned.
    std::string output();
    // The whole of standard error; complete once wait() has returned.
    std::string errorOutput();

  private:
    void reap(int status);

    pid_t pid_ = -1;
    int exitStatus_ = -1;
    int unreadPipe_ = -1;  // the read end of a pipe nobody reads, closed once the child ended
    std::thread reader_;
    std::thread errorReader_;
    std::mutex mutex_;
    std::string output_;
    std::string errorOutput_;
    bool ended_ = false;
};

// Runs `argv` to its end; the exit status, the output and standard error.
struct Finished {
    int exitStatus;
    std::string output;
    std::string errorOutput;
};
Finished runToEnd(std::vector<std::string> argv);

}  // namespace quorvane::test
