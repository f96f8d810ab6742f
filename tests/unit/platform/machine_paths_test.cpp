#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/win32.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

class MachinePathsTest : public test::MachineTest {};

std::wstring fullPath(const std::wstring& path) {
    wchar_t buffer[512];
    const DWORD length = ::GetFullPathNameW(path.c_str(), 512, buffer, nullptr);
    return length == 0 ? L"<error " + std::to_wstring(::GetLastError()) + L">" : std::wstring(buffer, length);
}

TEST_F(MachinePathsTest, RelativePathsResolveAgainstTheCurrentDirectory) {
    layer::Machine changed = settings();
    changed.currentDirectory = L"C:\\work\\dir";
    configure(changed);
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring full;
    };
    const Case cases[] = {
        {"name", L"x", L"C:\\work\\dir\\x"},
        {"dot", L".", L"C:\\work\\dir"},
        {"parent", L"..\\x", L"C:\\work\\x"},
        {"root-relative", L"\\x", L"C:\\x"},
        {"drive-relative on the current drive", L"C:x", L"C:\\work\\dir\\x"},
        {"drive-relative on another drive", L"D:x", L"D:\\x"},
        {"drive alone", L"D:", L"D:\\"},
        {"empty", L"", L"<error 123>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fullPath(c.path), c.full);
    }
}

TEST_F(MachinePathsTest, DriveTypesComeFromTheDriveTable) {
    layer::Machine changed = settings();
    changed.drives[L'D'] = layer::Drive{root(), DRIVE_REMOVABLE};
    configure(changed);
    EXPECT_EQ(::GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(::GetDriveTypeW(L"d:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(::GetDriveTypeW(L"E:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(::GetDriveTypeW(L"C:\\ProgramData"), DRIVE_NO_ROOT_DIR);
}

TEST_F(MachinePathsTest, NamesMatchIgnoringAsciiCaseAsOnNtfs) {
    ::mkdir(hostPath(L"C:\\Cache").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\Cache\\Status.txt")) << "x";
    EXPECT_EQ(::GetFileAttributesW(L"C:\\CACHE\\status.TXT") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(::GetFileAttributesW(L"c:\\cache") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A new name is created as given, inside the directory that matched.
    const HANDLE file = ::CreateFileW(L"C:\\CACHE\\New.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(file);
    struct stat info {};
    EXPECT_EQ(::stat(hostPath(L"C:\\Cache\\New.TXT").c_str(), &info), 0);
    EXPECT_EQ(::GetFileAttributesW(L"D:\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 3u) << "a path on a drive the machine lacks";
}

// A host directory can hold "Twin" and "TWIN" side by side, which no NTFS directory can: which one
// a name means is unknowable, so every spelling of it is refused, for looking up and for
// creating below it, and neither directory is touched.
TEST_F(MachinePathsTest, NamesThatDifferOnlyInCaseAreRefusedInEverySpelling) {
    ::mkdir(hostPath(L"C:\\Twin").c_str(), 0700);
    ::mkdir(hostPath(L"C:\\TWIN").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\Twin\\inside.txt")) << "x";
    struct Case {
        const char* name;
        std::wstring path;
    };
    const Case cases[] = {
        {"one spelling exactly", L"C:\\Twin"},
        {"the other exactly", L"C:\\TWIN"},
        {"a third spelling", L"C:\\twin"},
        {"a file below one of them", L"C:\\Twin\\inside.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(::GetFileAttributesW(c.path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const std::wstring created = c.path + L"\\new.txt";
        const HANDLE file =
            ::CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(::CreateDirectoryW(created.c_str(), nullptr));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    struct stat info {};
    EXPECT_NE(::stat(hostPath(L"C:\\Twin\\new.txt").c_str(), &info), 0);
    EXPECT_NE(::stat(hostPath(L"C:\\TWIN\\new.txt").c_str(), &info), 0);
    EXPECT_NE(::stat(hostPath(L"C:\\twin").c_str(), &info), 0);
    // A name no other entry shares is still found in any spelling.
    EXPECT_NE(::GetFileAttributesW(L"C:\\programdata") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(MachinePathsTest, LinksAreReparsePointsThatAttributesDoNotFollow) {
    ::mkdir(hostPath(L"C:\\dir").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\file")) << "x";
    ASSERT_EQ(::symlink(hostPath(L"C:\\dir").c_str(), hostPath(L"C:\\dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\file").c_str(), hostPath(L"C:\\filelink").c_str()), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\gone").c_str(), hostPath(L"C:\\dangling").c_str()), 0);
    constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_EQ(::GetFileAttributesW(L"C:\\dirlink") & kKind, kKind);
    EXPECT_EQ(::GetFileAttributesW(L"C:\\filelink") & kKind, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(::GetFileAttributesW(L"C:\\dangling") & kKind, FILE_ATTRIBUTE_REPARSE_POINT);

    // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
    const HANDLE followed = ::CreateFileW(L"C:\\filelink", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(::GetFileInformationByHandle(followed, &information));
    EXPECT_EQ(information.dwFileAttributes & kKind, 0u);
    ::CloseHandle(followed);

    const HANDLE link = ::CreateFileW(L"C:\\dirlink", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::GetFileInformationByHandle(link, &information));
    EXPECT_EQ(information.dwFileAttributes & kKind, kKind);
    ::CloseHandle(link);
}

}  // namespace
}  // namespace quorvane
