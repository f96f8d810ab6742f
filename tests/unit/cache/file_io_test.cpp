/*
 * Checks the cache's file helpers against real files on the host. Each test builds files, links or
 * directories with host calls, runs a helper on the Windows-style path, and then looks at the host
 * side again. Failures are compared as plain codes, where 0 means that the call returned. Two
 * concerns run through the tests: a helper must not act through a link or on a file with a second
 * name, and it must respect handles that another process holds.
 */
#include "cache/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/failure.h"
#include "support/failure_of.h"
#include "support/held_by_child.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

class FileIoTest : public test::MachineTest {
  public:
    // GoogleTest builds a new fixture for each test, so the directory is there before the test
    // body runs. Its mode 0700 is what the 0600 of the creation test derives from.
    FileIoTest() { ::mkdir(hostPath(dir()).c_str(), 0700); }

    static std::wstring dir() { return L"C:\\cache"; }
    static std::wstring in(const std::wstring& name) { return joinPath(dir(), name); }
    std::string host(const std::wstring& name) const { return hostPath(in(name)); }

    void put(const std::wstring& name, const std::string& bytes) const {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string contents(const std::wstring& name) const {
        // A missing entry, a directory or a dangling link gives an empty string, just as an empty
        // file does, so a test that needs the difference also calls exists(). The check follows
        // links, so a link to a file gives its target's bytes.
        if (!std::filesystem::is_regular_file(host(name))) {
            return {};
        }
        std::ifstream file(host(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::wstring& name) const {
        // lstat looks at the link itself, so a dangling link counts as present.
        struct stat info {};
        return ::lstat(host(name).c_str(), &info) == 0;
    }
    void link(const std::wstring& target, const std::wstring& name) const {
        // A failed ASSERT leaves this helper but not the calling test, which carries on with the
        // failure recorded.
        ASSERT_EQ(::symlink(host(target).c_str(), host(name).c_str()), 0);
    }
    // Empties the directory, for the next case of a table.
    void removeAll() const {
        // remove_all deletes a link and not what it points to. It takes the directory as well,
        // which then has to be made again.
        std::filesystem::remove_all(hostPath(dir()));
        ::mkdir(hostPath(dir()).c_str(), 0700);
    }
};

// The code a call throws as a file-system failure, or 0 when it returns.
template <typename Call>
std::uint32_t failureCode(Call&& call) {
    return test::finalFailureCode(FailureKind::FileSystem, call);
}

// A file that nobody holds can be opened without sharing; a leaked handle would make this fail.
bool unheld(const std::wstring& path) {
    // Share mode 0 conflicts with a handle still open for reading or writing. The reparse flag
    // opens a link itself, so a link case tests the name and not its target.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    return true;
}

TEST_F(FileIoTest, SafeOpenAcceptsOnlyAPlainFileWithOneName) {
    struct Case {
        const char* name;
        std::function<void(FileIoTest&)> setUp;
        std::uint32_t code;
        bool targetExists;  // the entry that a link at the name points to
    };
    const Case cases[] = {
        {"plain file", [](FileIoTest& t) { t.put(L"f", "data"); }, 0, false},
        {"absent name is created", [](FileIoTest&) {}, 0, false},
        {"link to a file",
         [](FileIoTest& t) {
             t.put(L"target", "keep");
             t.link(L"target", L"f");
         },
         5, true},
        {"dangling link", [](FileIoTest& t) { t.link(L"target", L"f"); }, 5, false},
        {"link to a directory",
         [](FileIoTest& t) {
             ::mkdir(t.host(L"target").c_str(), 0700);
             t.link(L"target", L"f");
         },
         5, true},
        {"second hard link",
         [](FileIoTest& t) {
             t.put(L"f", "data");
             ::link(t.host(L"f").c_str(), t.host(L"other").c_str());
         },
         5, false},
        {"directory", [](FileIoTest& t) { ::mkdir(t.host(L"f").c_str(), 0700); }, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(*this);
        const std::string targetBefore = contents(L"target");
        const std::uint32_t code = failureCode([&] {
            // OPEN_ALWAYS creates a missing file. An open that followed the dangling link would
            // therefore create `target`, which the exists() check below catches.
            const FileHandle file =
                safeOpen(in(L"f"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
            EXPECT_TRUE(file.valid());
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(contents(L"target"), targetBefore) << "the open reached through the link";
        EXPECT_EQ(exists(L"target"), c.targetExists) << "the open created a file behind the link";
        // CreateFileW does not open a directory without the backup flag, so unheld() would report
        // a false leak. is_directory follows links, so the link to a directory is skipped too.
        if (!std::filesystem::is_directory(host(L"f"))) {
            EXPECT_TRUE(unheld(in(L"f"))) << "a handle stayed open";
        }
        removeAll();
    }
}

TEST_F(FileIoTest, SafeOpenCreatesWithTheDirectorysRightsAndNoExecuteBits) {
    const FileHandle file =
        safeOpen(in(L"new"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    struct stat info {};
    ASSERT_EQ(::stat(host(L"new").c_str(), &info), 0);
    // The mask drops the file-type bits. The directory's 0700 without its execute bits leaves
    // 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(fileSize(file.get()), 0u);
}

TEST_F(FileIoTest, DeleteIfPresentRemovesOnlyPlainFilesThatNobodyHolds) {
    // An absent file counts as success, so callers need no test of their own first.
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"missing")); }), 0u);

    put(L"plain", "x");
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"plain")); }), 0u);
    EXPECT_FALSE(exists(L"plain"));

    ::mkdir(host(L"directory").c_str(), 0700);
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"directory")); }), 5u);
    EXPECT_TRUE(exists(L"directory"));

    put(L"target", "keep");
    link(L"target", L"link");
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"link")); }), 5u);
    EXPECT_TRUE(exists(L"link"));

    put(L"held", "x");
    // The child shares reading and writing but not deletion, so the delete meets a sharing
    // violation, Win32 code 32. The same call succeeds after holder.end(), which shows that the
    // handle was the obstacle and not the file.
    test::HeldByChild holder(in(L"held"), GENERIC_READ, OPEN_EXISTING,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"held")); }), 32u);
    EXPECT_TRUE(exists(L"held"));
    holder.end();
    EXPECT_EQ(failureCode([&] { deleteIfPresent(in(L"held")); }), 0u);
    EXPECT_FALSE(exists(L"held"));
}

TEST_F(FileIoTest, ALockFileWithoutSharingKeepsOtherProcessesOutUntilItsHolderEnds) {
    const std::wstring lock = in(L"download.lock");
    // Both sides ask for share mode 0, so the first to open the file shuts the other out. The lock
    // is the open handle, not the file's existence: the name opens again once the holder ends.
    const auto openLock = [&] { safeOpen(lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0); };
    test::HeldByChild holder(lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    EXPECT_EQ(failureCode(openLock), 32u);
    holder.end();
    EXPECT_EQ(failureCode(openLock), 0u);
}

TEST_F(FileIoTest, ReadSmallTextReadsUpTo4096Bytes) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint32_t code;
    };
    const Case cases[] = {{"empty", 0, 0}, {"at the limit", 4096, 0}, {"one byte over", 4097, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
            // repeats. A read that stopped at a zero byte or converted line ends would not match.
            bytes[i] = static_cast<char>(i * 7 + 1);
        }
        put(L"small", bytes);
        std::string read;
        // When readSmallText throws, the assignment does not happen and `read` stays empty, as the
        // next check expects.
        EXPECT_EQ(failureCode([&] { read = readSmallText(in(L"small")); }), c.code);
        EXPECT_EQ(read, c.code == 0 ? bytes : std::string());
    }
}

TEST_F(FileIoTest, ReadSmallTextOfAMissingFileIsEmptyWithoutOpening) {
    // A missing directory would make any open fail with 3; the attribute test comes first.
    EXPECT_EQ(readSmallText(L"C:\\nowhere\\status.txt"), "");
    EXPECT_EQ(readSmallText(in(L"missing")), "");
    EXPECT_FALSE(exists(L"missing"));
}

TEST_F(FileIoTest, WriteWholeFileLeavesExactlyTheNewBytesOrChangesNothing) {
    put(L"status.txt", "a much longer previous record\r\n");
    // The explicit length keeps the zero byte; without it the string would end after "new". The
    // old record has 31 bytes, so a write that did not cut the file would leave its tail behind.
    writeWholeFile(in(L"status.txt"), std::string("new\0rec", 7));
    EXPECT_EQ(contents(L"status.txt"), std::string("new\0rec", 7));
    writeWholeFile(in(L"status.txt"), "");
    EXPECT_EQ(contents(L"status.txt"), "");

    put(L"target", "keep");
    link(L"target", L"linked");
    EXPECT_EQ(failureCode([&] { writeWholeFile(in(L"linked"), "evil"); }), 5u);
    // `target` now has two names, and a write through `second` would change it too. The last check
    // of `target` covers both refused writes.
    ASSERT_EQ(::link(host(L"target").c_str(), host(L"second").c_str()), 0);
    EXPECT_EQ(failureCode([&] { writeWholeFile(in(L"second"), "evil"); }), 5u);
    EXPECT_EQ(contents(L"target"), "keep");
}

TEST_F(FileIoTest, TruncateFileEmptiesAndRewinds) {
    put(L"part", "0123456789");
    const FileHandle file =
        safeOpen(in(L"part"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
    LARGE_INTEGER middle{};
    // With the position at 5, a cut without a rewind would put the two new bytes at 5 and 6 and
    // make the file 7 bytes long instead of 2.
    middle.QuadPart = 5;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), middle, nullptr, FILE_BEGIN));
    truncateFile(file.get());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), "ab", 2, &written, nullptr));
    EXPECT_EQ(fileSize(file.get()), 2u);
    EXPECT_EQ(contents(L"part"), "ab");
}

TEST(JoinPathTest, PutsOneBackslashBetweenWithoutTestingEitherSide) {
    EXPECT_EQ(joinPath(L"C:\\cache", L"payload.part"), L"C:\\cache\\payload.part");
    EXPECT_EQ(joinPath(L"C:\\cache\\", L"payload.part"), L"C:\\cache\\\\payload.part");
}

}  // namespace
}  // namespace quorvane
