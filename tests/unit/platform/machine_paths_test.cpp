/*
 * Exercises how Windows paths reach host files: resolving relative names, matching names without
 * regard to ASCII case, links, renames, drive types and the current directory. Tests usually
 * prepare the host tree through hostPath and plain POSIX or C++ calls, act through the Windows
 * calls, and then compare error codes or look at the host again. Those that need other drives or
 * another current directory copy the settings, change the copy and pass it to configure. In the
 * rename and current-directory tables the rows run in sequence, each starting from the state the
 * row before it left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/files/host_paths.h"
#include "platform/win32.h"
#include "support/full_path.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

class MachinePathsTest : public test::MachineTest {};

using test::fullPath;

TEST(HostPaths, ParentAndChildOfAnAbsoluteHostPath) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // The root is its own parent, so a walk upwards must stop there by itself rather than wait for
    // an empty path.
    const Case cases[] = {
        {"/", "/"},
        {"/srv", "/"},
        {"/srv/machine", "/srv"},
        {"/srv/machine/C/ProgramData", "/srv/machine/C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(layer::hostParent(c.path), c.parent);
    }
    // Under the root no second slash may be added: the result is "/srv", not "//srv".
    EXPECT_EQ(layer::hostChild("/", "srv"), "/srv");
    EXPECT_EQ(layer::hostChild("/srv/machine", "C"), "/srv/machine/C");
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
    // "C:x" continues from the current directory because that lies on C, whereas "D:x" starts at
    // the root of D. The fullPath helper gives a failure as text with its code, so the empty path
    // can share the table.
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
    // D gets the fixture's root directory as its host directory, since the queries below concern
    // the drive's type and not its contents.
    changed.drives[L'D'] = layer::Drive{root(), DRIVE_REMOVABLE};
    configure(changed);
    EXPECT_EQ(::GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(::GetDriveTypeW(L"d:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(::GetDriveTypeW(L"E:\\"), DRIVE_NO_ROOT_DIR);
    // The drive exists, but the path is not a drive root, and the type is given for roots alone.
    EXPECT_EQ(::GetDriveTypeW(L"C:\\ProgramData"), DRIVE_NO_ROOT_DIR);
}

TEST_F(MachinePathsTest, NamesMatchIgnoringAsciiCaseAsOnNtfs) {
    ::mkdir(hostPath(L"C:\\Cache").c_str(), 0700);
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before it is looked up.
    std::ofstream(hostPath(L"C:\\Cache\\Status.txt")) << "x";
    // This also rules out a failed lookup: INVALID_FILE_ATTRIBUTES has all bits set, so the
    // directory bit would not be 0.
    EXPECT_EQ(::GetFileAttributesW(L"C:\\CACHE\\status.TXT") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(::GetFileAttributesW(L"c:\\cache") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A new name is created as given, inside the directory that matched.
    const HANDLE file =
        ::CreateFileW(L"C:\\CACHE\\New.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(file);
    struct stat info {};
    EXPECT_EQ(::stat(hostPath(L"C:\\Cache\\New.TXT").c_str(), &info), 0);
    // No drive D is configured in this test, so the lookup fails at the drive, before any name is
    // matched.
    EXPECT_EQ(::GetFileAttributesW(L"D:\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 3u) << "a path on a drive the machine lacks";
}

// A host directory can hold "Twin" and "TWIN" side by side, which no NTFS directory can. A name
// spelled exactly like one of them can only have meant that one, on NTFS too; a third spelling
// could mean either, so it is refused, for looking up and for creating below it, and neither
// directory is touched.
TEST_F(MachinePathsTest, NamesThatDifferOnlyInCaseResolveToTheExactSpellingOrAreRefused) {
    ::mkdir(hostPath(L"C:\\Twin").c_str(), 0700);
    ::mkdir(hostPath(L"C:\\TWIN").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\Twin\\inside.txt")) << "x";
    struct Case {
        const char* name;
        std::wstring path;
        DWORD error;           // of the lookup and of a creation below it; 0 when both succeed
        std::string madeHost;  // where the creation below it lands, relative to the drive's root
    };
    const Case cases[] = {
        {.name = "one spelling exactly", .path = L"C:\\Twin", .error = 0, .madeHost = "Twin"},
        {.name = "the other exactly", .path = L"C:\\TWIN", .error = 0, .madeHost = "TWIN"},
        {.name = "a third spelling", .path = L"C:\\twin", .error = 5, .madeHost = ""},
        {.name = "a third spelling, further down",
         .path = L"C:\\twin\\deeper",
         .error = 5,
         .madeHost = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD attributes = ::GetFileAttributesW(c.path.c_str());
        // Read at once, before another call can replace it. It is compared in the failing cases
        // and merely printed in the others.
        const DWORD error = ::GetLastError();
        if (c.error == 0) {
            EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << error;
        } else {
            EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(error, c.error);
        }
        // Under "C:\twin\deeper" the ambiguous part lies in the middle of the path. The expected
        // error is still 5, access denied, and not one for a missing path, so the ambiguity is
        // reported before the rest is looked up.
        const std::wstring created = c.path + L"\\new.txt";
        const HANDLE file =
            ::CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_EQ(file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0, c.error);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
        // Looks at the host directly, because a lookup through the layer could not show
        // independently which of the two directories received the file.
        if (!c.madeHost.empty()) {
            struct stat info {};
            EXPECT_EQ(::stat((root() + "/" + c.madeHost + "/new.txt").c_str(), &info), 0);
        }
    }
    EXPECT_NE(::GetFileAttributesW(L"C:\\Twin\\inside.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW(L"C:\\twin\\inside.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    struct stat info {};
    // The refused creations must not have made a third directory with the spelling "twin" either.
    EXPECT_NE(::stat(hostPath(L"C:\\twin").c_str(), &info), 0);
    // A name no other entry shares is still found in any spelling.
    EXPECT_NE(::GetFileAttributesW(L"C:\\programdata") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(MachinePathsTest, LinksAreReparsePointsThatAttributesDoNotFollow) {
    ::mkdir(hostPath(L"C:\\dir").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\file")) << "x";
    ASSERT_EQ(::symlink(hostPath(L"C:\\dir").c_str(), hostPath(L"C:\\dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\file").c_str(), hostPath(L"C:\\filelink").c_str()), 0);
    // The target is never created. The attributes describe the link itself, so the lookup below
    // succeeds all the same, without the directory bit.
    ASSERT_EQ(::symlink(hostPath(L"C:\\gone").c_str(), hostPath(L"C:\\dangling").c_str()), 0);
    // Comparing both bits together tells four kinds apart: file, directory, link to a file and
    // link to a directory.
    constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_EQ(::GetFileAttributesW(L"C:\\dirlink") & kKind, kKind);
    EXPECT_EQ(::GetFileAttributesW(L"C:\\filelink") & kKind, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(::GetFileAttributesW(L"C:\\dangling") & kKind, FILE_ATTRIBUTE_REPARSE_POINT);

    // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
    const HANDLE followed = ::CreateFileW(L"C:\\filelink", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(::GetFileInformationByHandle(followed, &information));
    // The handle leads to the plain file behind the link, so neither bit is set.
    EXPECT_EQ(information.dwFileAttributes & kKind, 0u);
    ::CloseHandle(followed);

    const HANDLE link =
        ::CreateFileW(L"C:\\dirlink", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Opening a directory takes FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT keeps
    // the handle on the link. Both bits are therefore expected, unlike for the followed handle
    // above.
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::GetFileInformationByHandle(link, &information));
    EXPECT_EQ(information.dwFileAttributes & kKind, kKind);
    ::CloseHandle(link);
}

// The names in a host directory, sorted.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. Sorting by character code puts capitals first, so
    // "Name.TXT" comes before "held.txt", and the expected lists follow that order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(MachinePathsTest, RenamesThatChangeOnlyTheCaseStoreTheNewCase) {
    ::mkdir(hostPath(L"C:\\dir").c_str(), 0700);
    ::mkdir(hostPath(L"C:\\dir\\sub").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\dir\\name.txt")) << "x";
    std::ofstream(hostPath(L"C:\\dir\\held.txt")) << "x";
    struct Case {
        const char* name;
        std::wstring from, to;
        DWORD flags;
        std::vector<std::string> after;
    };
    // The target of each rename already matches its source when case is ignored. Even with no
    // replace flag it must not count as an existing file in the way.
    const Case cases[] = {
        {"a file", L"C:\\dir\\name.txt", L"C:\\DIR\\Name.TXT", 0, {"Name.TXT", "held.txt", "sub"}},
        {"onto its own name",
         L"C:\\dir\\Name.TXT",
         L"C:\\dir\\Name.TXT",
         0,
         {"Name.TXT", "held.txt", "sub"}},
        {"replacing",
         L"C:\\dir\\Name.TXT",
         L"C:\\dir\\name.txt",
         MOVEFILE_REPLACE_EXISTING,
         {"held.txt", "name.txt", "sub"}},
        {"a directory", L"C:\\dir\\sub", L"C:\\dir\\SUB", 0, {"SUB", "held.txt", "name.txt"}},
        {"a directory onto its own name, replacing",
         L"C:\\dir\\SUB",
         L"C:\\dir\\SUB",
         MOVEFILE_REPLACE_EXISTING,
         {"SUB", "held.txt", "name.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(::MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags)) << ::GetLastError();
        // Comparing the whole listing shows that the old spelling is gone and that no second entry
        // was left beside the new one.
        EXPECT_EQ(entries(hostPath(L"C:\\dir")), c.after);
    }

    // Through the handle, as publication renames.
    const HANDLE held = ::CreateFileW(L"C:\\dir\\held.txt", GENERIC_READ | DELETE, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    // The handle was opened with DELETE access, which Windows requires for a rename through a
    // handle.
    const std::wstring newName = L"C:\\dir\\HELD.txt";
    // The structure ends in a one-character name array, so the name needs extra room behind it.
    // Adding the full name to the structure's size leaves slightly more than is needed.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + newName.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // Without permission to replace, the rename succeeds just because the existing match is the
    // file itself.
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    // The length is in bytes and counts no terminator: the name has 15 characters, so it is 15
    // times the size of wchar_t.
    rename->FileNameLength = static_cast<DWORD>(newName.size() * sizeof(wchar_t));
    newName.copy(rename->FileName, newName.size());
    EXPECT_TRUE(::SetFileInformationByHandle(held, FileRenameInfo, rename,
                                             static_cast<DWORD>(buffer.size())))
        << ::GetLastError();
    ::CloseHandle(held);
    EXPECT_EQ(entries(hostPath(L"C:\\dir")),
              (std::vector<std::string>{"HELD.txt", "SUB", "name.txt"}));
}

TEST_F(MachinePathsTest, TheCurrentDirectoryIsHeldAgainstRemoval) {
    ::mkdir(hostPath(L"C:\\work").c_str(), 0700);
    ::mkdir(hostPath(L"C:\\work\\inner").c_str(), 0700);
    std::ofstream(hostPath(L"C:\\file")) << "x";
    struct Case {
        const char* name;
        std::wstring change;  // for SetCurrentDirectoryW
        DWORD changeError;
        std::wstring current;  // the full path of "."
        DWORD removeError;     // of RemoveDirectoryW on C:\work\inner
    };
    // While inner is the current directory, removing it fails with 32, a sharing violation. Moving
    // to the parent with ".." releases it and the removal succeeds, so the later rows get 2, file
    // not found. A failed change, to a file or a missing directory, leaves the current directory
    // as it was.
    const Case cases[] = {
        // The current directory keeps the spelling it was given, as on Windows.
        {"inside it", L"C:\\WORK\\inner\\", 0, L"C:\\WORK\\inner", 32},
        {"relative to the last", L"..", 0, L"C:\\WORK", 0},
        {"a file", L"C:\\file", 267, L"C:\\WORK", 2},
        {"a missing directory", L"C:\\missing", 2, L"C:\\WORK", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BOOL changed = ::SetCurrentDirectoryW(c.change.c_str());
        EXPECT_EQ(changed ? 0 : ::GetLastError(), c.changeError);
        // Shows the stored spelling: "WORK" stays in capitals although the host directory is
        // "work", and the trailing backslash is dropped.
        EXPECT_EQ(fullPath(L"."), c.current);
        const BOOL removed = ::RemoveDirectoryW(L"C:\\work\\inner");
        EXPECT_EQ(removed ? 0 : ::GetLastError(), c.removeError);
    }
}

TEST_F(MachinePathsTest, TheHostWorkingDirectoryIsTheCurrentDirectoryUnlessOneIsSet) {
    ::mkdir(hostPath(L"C:\\work").c_str(), 0700);
    layer::Machine changed = settings();
    // An empty setting makes the layer take the current directory from the host process.
    changed.currentDirectory.clear();
    configure(changed);
    // The host working directory belongs to the whole process, so it is saved here and restored
    // before anything is checked. The results are kept in variables until then.
    const std::filesystem::path started = std::filesystem::current_path();
    std::filesystem::current_path(hostPath(L"C:\\work"));
    const std::wstring current = fullPath(L".");
    const BOOL removed = ::RemoveDirectoryW(L"C:\\work");
    const DWORD error = ::GetLastError();
    std::filesystem::current_path(started);
    EXPECT_EQ(current, L"C:\\work");
    EXPECT_FALSE(removed);
    EXPECT_EQ(error, 32u);
    // The same removal succeeds once the process has moved away, so the refusal before came from
    // the directory being current.
    EXPECT_TRUE(::RemoveDirectoryW(L"C:\\work")) << ::GetLastError();
}

}  // namespace
}  // namespace quorvane
