/*
 * Keeps the one Machine in force, and derives the current directory in Windows form and the tick
 * count. A directory stored by changeCurrentDirectory wins; otherwise the host's working directory
 * is mapped onto the drive whose host root holds it. The tick count is the host's monotonic clock,
 * or the tick saved at freezing, plus an offset that advanceClock raises in either state.
 */
#include "platform/posix/machine.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/base/text.h"

namespace quorvane::layer {

namespace {

Machine& current() {
    static Machine instance;
    return instance;
}

std::atomic<std::uint64_t> clockOffset{0};
std::atomic<bool> clockFrozen{false};
std::atomic<std::uint64_t> frozenTick{0};

std::uint64_t hostTick() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::optional<std::string> hostWorkingDirectory() {
    char buffer[4096];
    // Fails when the path does not fit the buffer or the directory has been removed;
    // currentDirectory then falls back to C:\.
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// The drive whose host root is the longest prefix of `hostPath`, or null.
const std::pair<const wchar_t, Drive>* driveHolding(const Machine& m, const std::string& hostPath) {
    const std::pair<const wchar_t, Drive>* best = nullptr;
    for (const auto& entry : m.drives) {
        const std::string& root = entry.second.hostRoot;
        // The slash check keeps a root to whole components: "/srv/data" holds "/srv/data/x" but
        // not "/srv/data2".
        const bool under = root == "/" || hostPath == root ||
                           (hostPath.starts_with(root) && hostPath[root.size()] == '/');
        if (under && (best == nullptr || root.size() > best->second.hostRoot.size())) {
            best = &entry;
        }
    }
    return best;
}

// `hostPath`, which lies under the drive's host root, in Windows form on that drive.
std::wstring windowsPathOn(const std::pair<const wchar_t, Drive>& drive,
                           const std::string& hostPath) {
    const std::string& root = drive.second.hostRoot;
    // With root "/srv", "/srv/a/b" leaves "/a/b", whose slash is dropped below; root "/" is itself
    // that slash, so one character is cut.
    std::string rest = root == "/" ? hostPath.substr(1) : hostPath.substr(root.size());
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    std::wstring path{drive.first, L':', L'\\'};
    for (wchar_t c : fromUtf8(rest)) {
        path += c == L'/' ? L'\\' : c;
    }
    return path;
}

}  // namespace

const Machine& machine() {
    return current();
}

void configureMachine(Machine replacement) {
    current() = std::move(replacement);
}

void advanceClock(std::uint64_t milliseconds) {
    clockOffset += milliseconds;
}

void freezeClock(bool frozen) {
    if (frozen) {
        // Stored before clockFrozen is set, so that a reader who sees the clock frozen finds this
        // tick and not an older one.
        frozenTick = hostTick();
    } else {
        // Running again from the host clock must not move time backwards.
        const std::uint64_t host = hostTick();
        if (frozenTick > host) {
            clockOffset += frozenTick - host;
        }
    }
    clockFrozen = frozen;
}

std::wstring currentDirectory() {
    const Machine& m = machine();
    if (!m.currentDirectory.empty()) {
        return m.currentDirectory;
    }
    const std::optional<std::string> cwd = hostWorkingDirectory();
    const auto* drive = cwd ? driveHolding(m, *cwd) : nullptr;
    return drive != nullptr ? windowsPathOn(*drive, *cwd) : L"C:\\";
}

void changeCurrentDirectory(std::wstring path) {
    current().currentDirectory = std::move(path);
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

ULONGLONG GetTickCount64() {
    return (clockFrozen ? frozenTick.load() : hostTick()) + clockOffset.load();
}

void Sleep(DWORD milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into delay, so each retry sleeps only the
    // remainder.
    while (::nanosleep(&delay, &delay) != 0) {
    }
}
