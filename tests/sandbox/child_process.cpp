/*
 * Starts a child with posix_spawn, connects its output streams to pipes and turns its end into one
 * number. Reader threads append to strings guarded by mutex_ while the caller polls with
 * waitForOutput(). wait() and waitFor() both collect the child through reap(), which joins the
 * threads, so the strings no longer change afterwards. An exitStatus_ below 0 means the child is
 * not collected yet; signal(), the waits and the destructor decide by it.
 */
#include "sandbox/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quorvane::test {

namespace {

// Reads `fd` into `text` until its end or, when `firstLineOnly`, its first newline; then closes
// it.
std::thread readInto(int fd, std::mutex& mutex, std::string& text, bool* ended,
                     bool firstLineOnly = false) {
    // The thread holds references to members of the ChildProcess, so it must be joined before they
    // are destroyed; reap() does that.
    return std::thread([fd, &mutex, &text, ended, firstLineOnly] {
        char buffer[4096];
        ssize_t got;
        // One byte at a time when only the first line is read, so nothing after it is taken.
        const std::size_t chunk = firstLineOnly ? 1 : sizeof buffer;
        // An interrupted read is repeated; any other error ends the loop just as the end of the
        // stream does.
        while ((got = ::read(fd, buffer, chunk)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) {
                const std::lock_guard lock(mutex);
                text.append(buffer, static_cast<std::size_t>(got));
                if (firstLineOnly && buffer[0] == '\n') {
                    break;
                }
            }
        }
        ::close(fd);
        if (ended != nullptr) {
            const std::lock_guard lock(mutex);
            *ended = true;
        }
    });
}

void makePipe(int ends[2]) {
    // Without O_CLOEXEC a child would also inherit the original write ends, and a reader sees no
    // end of stream while one is open. The copies that dup2 makes for the child do not carry the
    // flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, StandardOutput output) {
    int outputEnds[2];
    int errorEnds[2];
    makePipe(outputEnds);
    makePipe(errorEnds);
    if (output == StandardOutput::FullAndNeverRead) {
        ::fcntl(outputEnds[1], F_SETPIPE_SZ, 4096);
        // The kernel may grant more than 4096 bytes, so the filler is sized by the capacity read
        // back. It fits exactly: this write does not block, but the child's first one will.
        const int capacity = ::fcntl(outputEnds[1], F_GETPIPE_SZ);
        const std::string filler(static_cast<std::size_t>(capacity), '#');
        if (capacity <= 0 || ::write(outputEnds[1], filler.data(), filler.size()) != capacity) {
            throw std::runtime_error("cannot fill the pipe");
        }
    }
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == StandardOutput::Closed) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, errorEnds[1], STDERR_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    // The parent's write ends are closed whether or not the spawn worked; left open, they would
    // keep the readers from ever reaching the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outputEnds[1]);
    ::close(errorEnds[1]);
    if (spawned != 0) {
        ::close(outputEnds[0]);
        ::close(errorEnds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    if (output == StandardOutput::FullAndNeverRead || output == StandardOutput::Closed) {
        // The read end stays open because without it a write to the full pipe would raise SIGPIPE
        // instead of blocking. No thread will set ended_ here, so it is set at once.
        unreadPipe_ = outputEnds[0];
        ended_ = true;
    } else {
        reader_ = readInto(outputEnds[0], mutex_, output_, &ended_,
                           output == StandardOutput::FirstLineOnly);
    }
    errorReader_ = readInto(errorEnds[0], mutex_, errorOutput_, nullptr);
}

ChildProcess::~ChildProcess() {
    // Destroying a joinable std::thread terminates the program, so the child is ended and reap()
    // joins the readers first.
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
            // `ready` runs with mutex_ held, so it must not call output(). It is asked before
            // ended_ is checked, so the last output still counts.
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
    // Once the child is collected, its pid may belong to another process.
    if (exitStatus_ < 0) {
        ::kill(pid_, number);
    }
}

void ChildProcess::reap(int status) {
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (reader_.joinable()) {
        reader_.join();
    }
    errorReader_.join();
    if (unreadPipe_ >= 0) {
        ::close(unreadPipe_);
        unreadPipe_ = -1;
    }
}

int ChildProcess::wait() {
    if (exitStatus_ < 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reap(status);
    }
    return exitStatus_;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (exitStatus_ < 0) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            reap(status);
        } else if (std::chrono::steady_clock::now() > deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

std::string ChildProcess::output() {
    const std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProcess::errorOutput() {
    const std::lock_guard lock(mutex_);
    return errorOutput_;
}

Finished runToEnd(std::vector<std::string> argv) {
    ChildProcess child(std::move(argv));
    // wait() comes first because it joins the readers, which makes both strings complete.
    const int status = child.wait();
    return {status, child.output(), child.errorOutput()};
}

}  // namespace quorvane::test
