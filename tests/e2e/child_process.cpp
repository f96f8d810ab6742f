/*
 * Starts a program with its standard output on a pipe, which a reader thread drains into a string
 * while the child runs. Waiting reaps the child first and joins the thread second, so the text is
 * complete only after that. The mutex guards the text and the end flag, which the thread writes
 * and callers read; the exit status stays negative until the child is reaped, and signalling and
 * waiting act only until then.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quorvane::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output survives the exec, while both original ends close there because
    // of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = pipeEnds[0]] {
        char buffer[4096];
        ssize_t got;
        // Ends at end of file, which comes only once the last write end is closed; hence the
        // parent closes its own first.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) {
                const std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(fd);
        const std::lock_guard lock(mutex_);
        ended_ = true;
    });
}

ChildProcess::~ChildProcess() {
    if (exitStatus_ < 0) {
        signal(SIGKILL);
        wait();
    }
}

bool ChildProcess::waitForOutput(const std::function<bool(const std::string&)>& ready,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            // Tested before ended_, so output that came just before the end still counts. It runs
            // under the mutex, so ready must not call output().
            if (ready(output_)) {
                return true;
            }
            if (ended_) {
                return false;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::signal(int number) {
    // Once the child is reaped, its pid may belong to another process.
    if (exitStatus_ < 0) {
        ::kill(pid_, number);
    }
}

int ChildProcess::wait() {
    if (exitStatus_ < 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        reader_.join();
    }
    return exitStatus_;
}

std::string ChildProcess::output() {
    const std::lock_guard lock(mutex_);
    return output_;
}

Finished runToEnd(std::vector<std::string> argv) {
    ChildProcess child(std::move(argv));
    const int status = child.wait();
    return {status, child.output()};
}

}  // namespace quorvane::test
