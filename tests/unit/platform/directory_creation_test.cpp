#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

using DirectoryCreationTest = test::MachineTest;

// Creates C:\made with the descriptor of `sddl`; the Windows error, or 0.
DWORD createWith(const wchar_t* sddl, const std::wstring& path = L"C:\\made") {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                descriptor.put(), nullptr)) {
        return ::GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    return ::CreateDirectoryW(path.c_str(), &attributes) ? 0 : ::GetLastError();
}

TEST_F(DirectoryCreationTest, ModeIsWhatTheDaclGrants) {
    struct Case {
        const char* name;
        const wchar_t* sddl;
        mode_t mode;
    } cases[] = {
        {"cache descriptor", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0770},
        {"empty DACL grants nothing", L"D:", 0},
        {"Everyone counts for owner and group too", L"D:(A;;FR;;;WD)", 0444},
        {"an earlier deny wins", L"D:(D;;FW;;;WD)(A;;FA;;;WD)", 0555},
        {"a later deny takes nothing back", L"D:(A;;FA;;;SY)(D;;FA;;;SY)", 0700},
        {"inherit-only entries do not apply", L"D:(A;OICIIO;FA;;;WD)(A;;FX;;;SY)", 0100},
        {"generic rights", L"D:(A;;GA;;;SY)(A;;GRGX;;;BA)", 0750},
        {"null DACL", L"D:NO_ACCESS_CONTROL", 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(createWith(c.sddl), 0u);
        struct stat info {};
        ASSERT_EQ(::lstat(hostPath(L"C:\\made").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, settings().systemUid);
        EXPECT_TRUE(::RemoveDirectoryW(L"C:\\made")) << ::GetLastError();
    }
}

TEST_F(DirectoryCreationTest, AnOwnerThatCannotBeSetLeavesNoDirectory) {
    // As root every owner can be set, so an unprivileged child tries it.
    const bool root = ::geteuid() == 0;
    const std::wstring path = root ? L"C:\\open\\made" : L"C:\\made";
    if (root) {
        ASSERT_EQ(::chmod(this->root().c_str(), 0711), 0);
        ASSERT_EQ(::mkdir(hostPath(L"C:\\open").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(hostPath(L"C:\\open").c_str(), 0777), 0);
    }
    const pid_t child = root ? ::fork() : 0;
    if (child == 0) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const DWORD error = createWith(L"O:S-1-22-1-12345D:(A;;FA;;;SY)", path);
        struct stat info {};
        const bool left = ::lstat(hostPath(path).c_str(), &info) == 0;
        if (root) {
            ::_exit(error == ERROR_INVALID_OWNER && !left ? 0 : 1);
        }
        EXPECT_EQ(error, ERROR_INVALID_OWNER);
        EXPECT_FALSE(left);
        return;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error or a directory left behind";
}

TEST_F(DirectoryCreationTest, RemovingALinkTouchesNothing) {
    ASSERT_EQ(::mkdir(hostPath(L"C:\\target").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\target").c_str(), hostPath(L"C:\\link").c_str()), 0);
    EXPECT_FALSE(::RemoveDirectoryW(L"C:\\link"));
    EXPECT_EQ(::GetLastError(), ERROR_DIRECTORY);
    struct stat info {};
    EXPECT_EQ(::lstat(hostPath(L"C:\\link").c_str(), &info), 0);
    EXPECT_EQ(::lstat(hostPath(L"C:\\target").c_str(), &info), 0);
}

}  // namespace
}  // namespace quorvane
