// What a process outside the layer can do to the layer's share modes: anyone who may open a file
// for reading may flock it, or lock the byte where the layer marks "denies reading". Neither may
// make a call wait: Windows answers a share conflict at once, so the layer answers such a hold
// with 32 within a bound, and an open that asks for attributes only takes no part in sharing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(ShareGateTest, AnOutsideHoldIsAnsweredWith32AtOnceAndNeverWaitedFor) {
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
        {"a file opened for reading", false, open(L"C:\\held.txt", GENERIC_READ), {32, 32}},
        {"a file opened for writing", false, open(L"C:\\held.txt", GENERIC_WRITE), {32, 0}},
        {"a directory opened for listing",
         true,
         open(L"C:\\folder", FILE_LIST_DIRECTORY),
         {32, 32}},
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
         {32, 0}},
        {"a file renamed",
         false,
         [] { return ::MoveFileExW(L"C:\\held.txt", L"C:\\moved.txt", 0) ? 0 : ::GetLastError(); },
         {32, 0}},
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
        }
    }
    // With the hold gone, the same calls succeed.
    EXPECT_EQ(open(L"C:\\held.txt", GENERIC_READ)(), 0u);
    EXPECT_TRUE(::DeleteFileW(L"C:\\held.txt")) << ::GetLastError();
}

}  // namespace
}  // namespace quorvane
