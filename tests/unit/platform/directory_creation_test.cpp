/*
 * Creates and removes directories through the Windows calls and then inspects the host file system
 * directly for mode, owner, ACL attributes and leftovers. createWith turns an SDDL text into a
 * security descriptor, passes it to CreateDirectoryW and returns the error, so a test can vary
 * descriptor and path alone. The fixture supplies the machine settings and the mapping from
 * Windows paths to host paths. Some tests need more from the host: a second process without
 * privileges, a parent with a default ACL, or a thread that keeps renaming.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

using DirectoryCreationTest = test::MachineTest;

// Creates C:\made with the descriptor of `sddl`; the Windows error, or 0.
DWORD createWith(const wchar_t* sddl, const std::wstring& path = L"C:\\made") {
    // Owns the memory the conversion allocates. It must outlive the CreateDirectoryW call, because
    // the attributes hold just a pointer to it.
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                descriptor.put(), nullptr)) {
        return ::GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // The error is read while the return value is formed, before the descriptor's destructor runs
    // and could change it.
    return ::CreateDirectoryW(path.c_str(), &attributes) ? 0 : ::GetLastError();
}

// In the expected modes SYSTEM's rights show as owner bits, those of Administrators as group bits,
// and Everyone's in all three places. Entries count in order: denying write before granting all
// gives 0555, while a deny after the grant leaves 0700. An empty DACL grants nothing, but a null
// DACL grants everything.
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
        // The mask keeps the set-id and sticky bits too, so a stray one would fail the comparison.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, settings().systemUid);
        // The next case creates the same path, so this one has to be gone first.
        EXPECT_TRUE(::RemoveDirectoryW(L"C:\\made")) << ::GetLastError();
    }
}

TEST_F(DirectoryCreationTest, AnOwnerThatCannotBeSetLeavesNoDirectory) {
    // As root every owner can be set, so an unprivileged child tries it.
    const bool root = ::geteuid() == 0;
    const std::wstring path = root ? L"C:\\open\\made" : L"C:\\made";
    if (root) {
        // 0711 lets the unprivileged child pass through the machine's root directory without
        // listing it.
        ASSERT_EQ(::chmod(this->root().c_str(), 0711), 0);
        ASSERT_EQ(::mkdir(hostPath(L"C:\\open").c_str(), 0777), 0);
        // The umask trims the mode given to mkdir, so chmod sets the full 0777 that the child
        // needs to create anything here.
        ASSERT_EQ(::chmod(hostPath(L"C:\\open").c_str(), 0777), 0);
    }
    // Without root there is no fork: child is 0, so this process runs the branch itself and
    // returns from it. With root the forked child reports through its exit status, since a test
    // failure recorded in its own memory would not reach the parent.
    const pid_t child = root ? ::fork() : 0;
    if (child == 0) {
        // The group has to go first, because a process that has given up its root user may no
        // longer change its group. Exit status 2 marks a failed drop of privileges.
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
    // A child killed by a signal has no exit status, so a normal exit is checked separately.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error or a directory left behind";
}

// The parent's default ACL as the host applies it to a new directory: a protected DACL takes
// none of it, an unprotected one inherits it.
TEST_F(DirectoryCreationTest, ProtectedDaclTakesNothingFromTheParent) {
    struct Case {
        const char* name;
        const wchar_t* sddl;
        bool inherits;
        mode_t mode;
    } cases[] = {
        {"protected", L"D:P(A;OICI;FA;;;SY)", false, 0700},
        {"cache descriptor", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, 0770},
        {"unprotected", L"D:(A;OICI;FA;;;SY)", true, 0700},
    };
    // user::rwx, user:12345:rwx, group::rwx, mask::rwx, other::rwx
    const std::uint32_t version = 2;
    // The attribute value is a 4-byte version followed by 8 bytes per entry: tag, permissions and
    // id, of 2, 2 and 4 bytes. Five entries make 44 bytes; the entry at index 1 has its tag at
    // offset 12, permissions at 14 and id at 16.
    const std::uint16_t entries[][2] = {{0x01, 7}, {0x02, 7}, {0x04, 7}, {0x10, 7}, {0x20, 7}};
    std::vector<char> value(4 + 8 * std::size(entries));
    std::memcpy(value.data(), &version, 4);
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        // Of these entries just the named user carries an id; the others hold the value for an
        // undefined one.
        const std::uint32_t id = entries[i][0] == 0x02 ? 12345 : 0xFFFFFFFF;
        std::memcpy(value.data() + 4 + 8 * i, &entries[i][0], 2);
        std::memcpy(value.data() + 6 + 8 * i, &entries[i][1], 2);
        std::memcpy(value.data() + 8 + 8 * i, &id, 4);
    }
    ASSERT_EQ(::mkdir(hostPath(L"C:\\parent").c_str(), 0700), 0);
    if (::setxattr(hostPath(L"C:\\parent").c_str(), "system.posix_acl_default", value.data(),
                   value.size(), 0) != 0) {
        GTEST_SKIP() << "the host file system takes no POSIX ACL (" << std::strerror(errno) << ")";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(createWith(c.sddl, L"C:\\parent\\made"), 0u);
        const std::string made = hostPath(L"C:\\parent\\made");
        // A null buffer of size 0 asks for the attribute's length, so a result of 0 or more means
        // it exists.
        for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(::getxattr(made.c_str(), name, nullptr, 0) >= 0, c.inherits);
        }
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0);
        // Where an ACL is present, the group bits of the mode show its mask. 0700 in the
        // unprotected case therefore means that the inherited entry for user 12345 has no
        // effective rights.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_TRUE(::RemoveDirectoryW(L"C:\\parent\\made")) << ::GetLastError();
    }
}

// Someone swaps the parent's name between two directories while directories are created under
// it: whatever the name leads to at each moment, the creation happens in one of them, and a
// directory that is already there, in the other one, keeps its mode.
TEST_F(DirectoryCreationTest, ParentSwappedMeanwhileNeverLeadsTheCreationElsewhere) {
    const std::string flip = hostPath(L"C:\\flip");
    const std::string spare = hostPath(L"C:\\spare");
    ASSERT_EQ(::mkdir(flip.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(spare.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((flip + "/child").c_str(), 0755), 0);
    // Sets 0755 whatever the umask took away, as each round compares the child's mode with exactly
    // that value.
    ASSERT_EQ(::chmod((flip + "/child").c_str(), 0755), 0);
    // Both directories are watched through descriptors, whichever name they have.
    const int taken = ::open(flip.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int empty = ::open(spare.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(taken, 0);
    ASSERT_GE(empty, 0);

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so neither name is ever missing and a
    // creation cannot fail for lack of a parent.
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        }
    });
    unsigned created = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Ends after 4000 rounds or two seconds, whichever comes first.
    for (int round = 0; round < 4000 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        const DWORD error = createWith(L"D:P(A;OICI;FA;;;SY)", L"C:\\flip\\child");
        struct stat there {};
        ASSERT_EQ(::fstatat(taken, "child", &there, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(there.st_mode & 07777, 0755u);
        struct stat made {};
        const bool madeOne = ::fstatat(empty, "child", &made, AT_SYMLINK_NOFOLLOW) == 0;
        // Success must coincide with a new child in the directory that had none. If the name led
        // to the other directory, its child was already there and the call reports that.
        EXPECT_EQ(madeOne, error == 0) << error;
        if (madeOne) {
            EXPECT_EQ(made.st_mode & 07777, 0700u);
            // Removal goes through the descriptor, so it empties the right directory for the next
            // round whichever name it has now.
            ASSERT_EQ(::unlinkat(empty, "child", AT_REMOVEDIR), 0);
            ++created;
        } else {
            EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
        }
        // Stops at the first failed round instead of repeating the same report thousands of times.
        if (HasFailure()) {
            break;
        }
    }
    // The swapper uses locals of this test by reference, so it has to finish before they go.
    stop = true;
    swapper.join();
    ::close(taken);
    ::close(empty);
    // If no creation had succeeded, the rounds would have shown refusals alone.
    EXPECT_GT(created, 0u);
}

TEST_F(DirectoryCreationTest, RemovingALinkTouchesNothing) {
    ASSERT_EQ(::mkdir(hostPath(L"C:\\target").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\target").c_str(), hostPath(L"C:\\link").c_str()), 0);
    EXPECT_FALSE(::RemoveDirectoryW(L"C:\\link"));
    EXPECT_EQ(::GetLastError(), ERROR_DIRECTORY);
    struct stat info {};
    // lstat looks at the link itself, so this proves that the link survived as well as its target.
    EXPECT_EQ(::lstat(hostPath(L"C:\\link").c_str(), &info), 0);
    EXPECT_EQ(::lstat(hostPath(L"C:\\target").c_str(), &info), 0);
}

}  // namespace
}  // namespace quorvane
