// What a process outside the layer can do to the layer's share modes: anyone who may open a file
// for reading may flock it, or lock the byte where the layer marks "denies reading". A flock is
// nothing to the layer: on Windows only share modes decide. The lock stands for what the reader
// could do on Windows too, a handle that denies reading; it refuses the opens that read, at once,
// and an open that asks for attributes only takes no part in sharing. The gate that serialises
// the share checks lies where only this user's processes can reach it, and one held by a process
// of the layer that stopped is answered with 32 within a bound, never waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The layer's "denies read" mark, written out: the fourth of its marker bytes, which start 64
// bytes below the largest offset.
constexpr off_t kDeniesReadMark = 9223372036854775746;

class ShareGateTest : public test::MachineTest {
  protected:
    ShareGateTest() {
        std::ofstream(hostPath(L"C:\\held.txt")) << "data";
        ::mkdir(hostPath(L"C:\\folder").c_str(), 0700);
    }
};

// An outside process's hold on the file at `hostPath`, through its own read-only descriptor.
struct OutsideHold {
    const char* name;
    std::function<bool(int fd)> take;
};

const OutsideHold kHolds[] = {
    {"an exclusive flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
    {"a read lock at the denies-read mark",
     [](int fd) {
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = kDeniesReadMark;
         lock.l_len = 1;
         return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
     }},
};

TEST_F(ShareGateTest, OnlyAHoldThatStandsForAShareModeRefusesAndThatAtOnce) {
    struct Call {
        const char* name;
        bool directory;               // held on C:\folder; else on C:\held.txt
        std::function<DWORD()> call;  // the Windows error, 0 on success
        DWORD error[2];               // under each hold of kHolds
    };
    const auto open = [](const wchar_t* path, DWORD access) {
        return [path, access]() -> DWORD {
            const FileHandle file(::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                nullptr));
            return file.valid() ? 0 : ::GetLastError();
        };
    };
    const Call calls[] = {
        {"a file opened for reading", false, open(L"C:\\held.txt", GENERIC_READ), {0, 32}},
        {"a file opened for writing", false, open(L"C:\\held.txt", GENERIC_WRITE), {0, 0}},
        {"a file opened for executing", false, open(L"C:\\held.txt", FILE_EXECUTE), {0, 32}},
        {"a directory opened for listing", true, open(L"C:\\folder", FILE_LIST_DIRECTORY), {0, 32}},
        {"a directory opened for traversing",
         true,
         open(L"C:\\folder", FILE_TRAVERSE | SYNCHRONIZE),
         {0, 32}},
        {"a file opened for its attributes and security",
         false,
         open(L"C:\\held.txt", READ_CONTROL | FILE_READ_ATTRIBUTES),
         {0, 0}},
        {"a directory opened for its attributes and security",
         true,
         open(L"C:\\folder", READ_CONTROL | FILE_READ_ATTRIBUTES),
         {0, 0}},
        {"a file deleted",
         false,
         [] { return ::DeleteFileW(L"C:\\held.txt") ? 0 : ::GetLastError(); },
         {0, 0}},
        {"a file renamed",
         false,
         [] { return ::MoveFileExW(L"C:\\held.txt", L"C:\\moved.txt", 0) ? 0 : ::GetLastError(); },
         {0, 0}},
        {"a directory removed",
         true,
         [] { return ::RemoveDirectoryW(L"C:\\folder") ? 0 : ::GetLastError(); },
         {0, 0}},
    };
    for (int h = 0; h < 2; ++h) {
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(kHolds[h].name) + ", " + c.name);
            const std::string held = hostPath(c.directory ? L"C:\\folder" : L"C:\\held.txt");
            const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(kHolds[h].take(fd));
            const auto start = std::chrono::steady_clock::now();
            const DWORD error = c.call();
            const auto elapsed = std::chrono::steady_clock::now() - start;
            ::close(fd);
            EXPECT_EQ(error, c.error[h]);
            // Only tells an answer from a wait: the hold is never released while the call runs.
            EXPECT_LT(elapsed, 1s);
            // Whatever the call did, the next case starts from the same files.
            ::rename(hostPath(L"C:\\moved.txt").c_str(), hostPath(L"C:\\held.txt").c_str());
            std::ofstream(hostPath(L"C:\\held.txt"), std::ios::app);
            ::mkdir(hostPath(L"C:\\folder").c_str(), 0700);
        }
    }
    // With the hold gone, the same calls succeed.
    EXPECT_EQ(open(L"C:\\held.txt", GENERIC_READ)(), 0u);
    EXPECT_TRUE(::DeleteFileW(L"C:\\held.txt")) << ::GetLastError();
}

// Where the layer keeps this user's gates: a directory of root's in /run, or of the user's in /tmp;
// one gate file per device, the gate of a file at the byte of its inode number.
std::string gateFileOf(const std::string& hostPath, off_t& byte) {
    struct stat info {};
    EXPECT_EQ(::stat(hostPath.c_str(), &info), 0);
    byte = static_cast<off_t>(info.st_ino);
    const std::string directory = ::geteuid() == 0
                                      ? std::string("/run/quorvane-layer")
                                      : "/tmp/quorvane-layer-" + std::to_string(::geteuid());
    return directory + "/gate-" + std::to_string(info.st_dev);
}

TEST_F(ShareGateTest, TheGateIsThisUsersAloneAndOneHeldTooLongIsAConflict) {
    const auto openRead = [] {
        const FileHandle file(::CreateFileW(L"C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
        return file.valid() ? 0 : ::GetLastError();
    };
    ASSERT_EQ(openRead(), 0u);
    off_t byte = 0;
    const std::string gate = gateFileOf(hostPath(L"C:\\held.txt"), byte);
    struct stat directory {};
    ASSERT_EQ(::stat(gate.substr(0, gate.rfind('/')).c_str(), &directory), 0) << gate;
    EXPECT_EQ(directory.st_uid, ::geteuid());
    EXPECT_EQ(directory.st_mode & 07777, 0700u);

    // A process of the layer's own, stopped while it holds the gate of the file.
    const int fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << gate;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openRead(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Only tells an answer from a wait: the gate is never released while the call runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ::close(fd);
    EXPECT_EQ(openRead(), 0u);

    // Another user cannot reach the gate to hold it.
    if (::geteuid() != 0) {
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setresgid(65534, 65534, 65534) == 0 &&
                             ::setgroups(0, nullptr) == 0 && ::setresuid(65534, 65534, 65534) == 0;
        const int reached = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(!dropped ? 2 : reached >= 0 ? 1 : errno == EACCES ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: could not become another user";
}

}  // namespace
}  // namespace quorvane
