/*
 * Pins the behaviour of the Win32 file calls: sharing, dispositions, moves, directories, file
 * positions, names and the error codes they give. Many of the tests drive a table of cases through
 * one sequence of calls and compare the last error, with 0 standing for success. Where Wine is
 * known to answer differently, its own answer is asserted, so that a change there shows up as a
 * failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "scratch_files.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// For opens where sharing must not decide the result, and for holders that are meant to let a
// delete or a move through.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing file; the last error stays readable after the call.
FileHandle openExisting(const std::wstring& path, DWORD access, DWORD shareMode) {
    return FileHandle(::CreateFileW(path.c_str(), access, shareMode, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

using FilesTest = test::ScratchFiles;

TEST_F(FilesTest, ShareModesDecideWhichSecondOpenSucceeds) {
    constexpr DWORD R = FILE_SHARE_READ;
    constexpr DWORD W = FILE_SHARE_WRITE;
    constexpr DWORD D = FILE_SHARE_DELETE;
    struct Case {
        const char* name;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        DWORD error;  // of the second open; 0 when it succeeds
    };
    // Two opens agree only when each one's access is allowed by the other's share mode. A reader
    // sharing R | W followed by a writer sharing only W fails with 32 (ERROR_SHARING_VIOLATION):
    // the write is allowed, but the read already held is not. Opens that ask for no more than
    // attributes and SYNCHRONIZE take no part, so they succeed even beside a share mode of 0.
    const Case cases[] = {
        {"two readers sharing reads", GENERIC_READ, R, GENERIC_READ, R, 0},
        {"writer after a reader that shares only reads", GENERIC_READ, R, GENERIC_WRITE, R | W, 32},
        {"writer after a reader that shares writes", GENERIC_READ, R | W, GENERIC_WRITE, R | W, 0},
        {"writer that does not share the reader's access", GENERIC_READ, R | W, GENERIC_WRITE, W,
         32},
        {"reader after an exclusive writer", GENERIC_WRITE, 0, GENERIC_READ, R | W | D, 32},
        {"two writers sharing writes", GENERIC_WRITE, W, FILE_WRITE_DATA, W, 0},
        {"append access counts as writing", GENERIC_READ, R, FILE_APPEND_DATA, R | W | D, 32},
        {"attributes beside an exclusive holder", GENERIC_READ | GENERIC_WRITE, 0,
         FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, 0},
        {"exclusive open beside an attribute reader", FILE_READ_ATTRIBUTES, 0,
         GENERIC_READ | GENERIC_WRITE, 0, 0},
        {"delete beside a reader that shares deletes", GENERIC_READ, R | W | D, DELETE, R | W | D,
         0},
        {"delete beside a reader that does not", GENERIC_READ, R | W, DELETE, R | W | D, 32},
        {"reader that does not share a held delete", DELETE, R | W | D, GENERIC_READ, R | W, 32},
        {"generic all holds every access", GENERIC_ALL, R | W | D, GENERIC_READ, R | W, 32},
        {"execute access is held as reading", FILE_EXECUTE, R | W | D, GENERIC_READ, W | D, 32},
        {"execute beside a reader that shares reads", GENERIC_READ, R, FILE_EXECUTE, R | W | D, 0},
    };
    const std::wstring path = scratch(L"shared");
    create(path, "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both handles belong to the loop body and close before the next case opens the same file;
        // one kept longer would add conflicts that the table does not describe.
        const FileHandle first = openExisting(path, c.firstAccess, c.firstShare);
        ASSERT_TRUE(first.valid()) << ::GetLastError();
        const ULONGLONG start = ::GetTickCount64();
        const FileHandle second = openExisting(path, c.secondAccess, c.secondShare);
        const DWORD error = second.valid() ? 0 : ::GetLastError();
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        EXPECT_EQ(error, c.error);
        // A conflict is answered at once, never by waiting for the other handle to close: the
        // bound only tells an answer from a wait.
        EXPECT_LT(elapsed, 1000u) << "ms for the second open";
    }
}

// A directory link as the host makes it, which both Wine and the layer show as a reparse point.
// By name it is one everywhere. Through a handle of the link itself Windows and the layer show
// it too, Wine 8 a plain directory: the probe pins that gap, which is why the program judges a
// directory both ways.
TEST_F(FilesTest, ADirectoryLinkIsAReparsePointByNameAndThroughItsOwnHandle) {
    constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    const std::wstring target = scratch(L"target");
    const std::wstring link = scratch(L"link");
    ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr)) << ::GetLastError();
    // Wine 8's CreateSymbolicLinkW reports success and makes nothing, and Windows lets only a
    // privileged process make one: the host's ln makes it. Wine starts a host program by its
    // Z: path, the layer by its C: path.
    const std::wstring ln = test::runningUnderWine() ? L"Z:\\usr\\bin\\ln" : L"C:\\usr\\bin\\ln";
    // CreateProcessW may write into its command line, so this is a mutable string passed by
    // data(). With -n, ln treats an existing link of that name as the thing to replace instead of
    // making the new link inside its target.
    std::wstring line = L"ln -sfn " + target + L" " + link;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(::CreateProcessW(ln.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &child))
        << ::GetLastError();
    // Wine hands back no handle to wait on for a host program: the link is awaited instead.
    const ProcessHandle process(child.hProcess);
    const ProcessHandle thread(child.hThread);
    // Up to 1000 polls of 10 ms give ln about ten seconds. The loop itself reports nothing when
    // the link never appears; the open of the link below then fails its assertion.
    for (int i = 0; i < 1000 && ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++i) {
        ::Sleep(10);
    }

    EXPECT_EQ(::GetFileAttributesW(link.c_str()) & kKind, kKind);
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the attributes would be those
    // of the target, a plain directory. Backup semantics are needed to get a handle on a directory
    // at all.
    const FileHandle entry(::CreateFileW(
        link.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(entry.valid()) << ::GetLastError();
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(::GetFileInformationByHandle(entry.get(), &information)) << ::GetLastError();
    const DWORD throughHandle = information.dwFileAttributes & kKind;
    if (!test::runningUnderWine()) {
        EXPECT_EQ(throughHandle, kKind);
    } else if (throughHandle == kKind) {
        ADD_FAILURE() << "Wine now shows the reparse point through the handle too: the gap is "
                         "closed; the by-name look-up of the cache chain no longer works around "
                         "it, and this probe can expect what Windows shows";
    } else {
        EXPECT_EQ(throughHandle, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    }
    ::DeleteFileW(link.c_str());
}

TEST_F(FilesTest, DispositionsReportWhatTheyFound) {
    struct Case {
        const char* name;
        bool exists;
        DWORD disposition;
        DWORD error;      // of the open; 0 when it succeeds
        DWORD lastError;  // after a successful open
        std::string after;
    };
    // The two "always" dispositions succeed either way and tell through the last error what they
    // found: 183 (ERROR_ALREADY_EXISTS) for an existing file, 0 for a new one. CREATE_NEW refuses
    // an existing file with 80 (ERROR_FILE_EXISTS) and leaves its content alone. Where the open
    // fails, the lastError column is not looked at.
    const Case cases[] = {
        {"open always creates", false, OPEN_ALWAYS, 0, 0, ""},
        {"open always opens", true, OPEN_ALWAYS, 0, 183, "old"},
        {"create always creates", false, CREATE_ALWAYS, 0, 0, ""},
        {"create always truncates", true, CREATE_ALWAYS, 0, 183, ""},
        {"create new creates", false, CREATE_NEW, 0, 0, ""},
        {"create new refuses", true, CREATE_NEW, 80, 0, "old"},
        {"open existing opens", true, OPEN_EXISTING, 0, 0, "old"},
        {"open existing misses", false, OPEN_EXISTING, 2, 0, "<error 2>"},
        {"truncate existing truncates", true, TRUNCATE_EXISTING, 0, 0, ""},
        {"truncate existing misses", false, TRUNCATE_EXISTING, 2, 0, "<error 2>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = scratch(L"disposition");
        if (c.exists) {
            create(path, "old");
        }
        ::SetLastError(12345);
        // The 12345 set just before is a marker: where the table expects 0 after a successful
        // open, the call must have cleared the last error, as an untouched one would still read
        // 12345.
        FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = ::GetLastError();
        EXPECT_EQ(file.valid() ? 0 : error, c.error);
        if (file.valid()) {
            EXPECT_EQ(error, c.lastError);
        }
        // Closed before the file is read back and deleted: this handle does not share deletion, so
        // DeleteFileW would fail with 32 while it is open.
        file.reset();
        EXPECT_EQ(contents(path), c.after);
        ::DeleteFileW(path.c_str());
    }
}

TEST_F(FilesTest, MissingNamesAreTold2AndMissingDirectories3) {
    const std::wstring missing = scratch(L"missing");
    // The code tells which part of the path is absent: 2 (ERROR_FILE_NOT_FOUND) for the last name,
    // 3 (ERROR_PATH_NOT_FOUND) for a directory on the way to it. The attribute query and the open
    // must agree on 3.
    const std::wstring inMissingDirectory = scratch(L"no-directory") + L"\\file";
    EXPECT_EQ(::GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 2u);
    EXPECT_EQ(::GetFileAttributesW(inMissingDirectory.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 3u);
    EXPECT_FALSE(openExisting(inMissingDirectory, GENERIC_READ, FILE_SHARE_READ).valid());
    EXPECT_EQ(::GetLastError(), 3u);
}

TEST_F(FilesTest, ADirectoryOpensOnlyWithBackupSemantics) {
    // The two opens differ only in the flag, so the 5 (ERROR_ACCESS_DENIED) of the first comes
    // from the lack of backup semantics and not from the path or the sharing.
    FileHandle plain(
        ::CreateFileW(L".", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(plain.valid());
    EXPECT_EQ(::GetLastError(), 5u);
    FileHandle backup(::CreateFileW(L".", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(backup.valid()) << ::GetLastError();
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(::GetFileInformationByHandle(backup.get(), &information));
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(::GetFileAttributesW(L".") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FilesTest, DeleteNeedsEveryHandleToShareDeletion) {
    const std::wstring path = scratch(L"deleted");
    create(path, "data");
    {
        // This holder would let a second writer in, yet the delete is refused: it needs DELETE
        // access, which only FILE_SHARE_DELETE allows.
        const FileHandle held =
            openExisting(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(held.valid());
        EXPECT_FALSE(::DeleteFileW(path.c_str()));
        EXPECT_EQ(::GetLastError(), 32u);
        // Attributes-only handles take no part in sharing.
        const FileHandle attributes = openExisting(path, FILE_READ_ATTRIBUTES, 0);
        EXPECT_TRUE(attributes.valid());
    }
    {
        // Once the holder shares deletion, the call succeeds although the file is still open. The
        // name is looked up only after this block, because a deleted file may keep its name until
        // its last handle closes.
        const FileHandle held = openExisting(path, GENERIC_READ, kShareAll);
        ASSERT_TRUE(held.valid());
        EXPECT_TRUE(::DeleteFileW(path.c_str())) << ::GetLastError();
    }
    EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 2u);
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_EQ(::GetLastError(), 2u);
}

TEST_F(FilesTest, MovesReplaceOnlyWhenAskedAndNeverMoveOrReplaceHeldFiles) {
    struct Case {
        const char* name;
        bool targetExists;
        DWORD flags;
        DWORD sourceShare;  // of a handle held on the source during the move; 0 for none
        DWORD error;
        DWORD targetShare = 0;  // the same for the target
    };
    // The code depends on which side is held. Moving needs delete access to the source, so a
    // source held without delete sharing gives 32; a target held that way gives 5
    // (ERROR_ACCESS_DENIED) instead. The status writer's replaceStatusFile therefore retries on
    // both codes.
    const Case cases[] = {
        {"to a free name", false, 0, 0, 0},
        {"onto a file without replacing", true, 0, 0, 183},
        {"onto a file with replacing", true, MOVEFILE_REPLACE_EXISTING, 0, 0},
        {"written through", true, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, 0, 0},
        {"a source held without delete sharing", false, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 32},
        {"a source held with delete sharing", false, 0, kShareAll, 0},
        {"onto a held target", true, MOVEFILE_REPLACE_EXISTING, 0, 5,
         FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring source = scratch(L"source");
        const std::wstring target = scratch(L"target");
        create(source, "new");
        if (c.targetExists) {
            create(target, "old");
        }
        {
            // The holders live only in this block, so they are closed before the contents are
            // compared. A share value of 0 opens no handle here; it does not mean an exclusive
            // one.
            FileHandle heldSource;
            if (c.sourceShare != 0) {
                heldSource = openExisting(source, GENERIC_READ, c.sourceShare);
                ASSERT_TRUE(heldSource.valid());
            }
            FileHandle heldTarget;
            if (c.targetShare != 0) {
                heldTarget = openExisting(target, GENERIC_READ, c.targetShare);
                ASSERT_TRUE(heldTarget.valid());
            }
            const BOOL moved = ::MoveFileExW(source.c_str(), target.c_str(), c.flags);
            EXPECT_EQ(moved ? 0 : ::GetLastError(), c.error);
        }
        // A refused move must change nothing: the target keeps "old" or stays missing, and the
        // source keeps "new". After a successful one the content is found under the target name
        // and the source name is gone.
        EXPECT_EQ(contents(target), c.error == 0 ? "new" : c.targetExists ? "old" : "<error 2>");
        EXPECT_EQ(contents(source), c.error == 0 ? "<error 2>" : "new");
    }
}

TEST_F(FilesTest, ADirectoryIsNeitherDeletedNorReplacedAsAFile) {
    const std::wstring directory = scratch(L"directory");
    const std::wstring source = scratch(L"source");
    ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr)) << ::GetLastError();
    create(source, "new");
    EXPECT_FALSE(::DeleteFileW(directory.c_str()));
    EXPECT_EQ(::GetLastError(), 5u);
    // Without the replace flag it only counts that the name is taken, hence 183. With the flag the
    // directory itself is the obstacle, hence 5, the same code DeleteFileW gives for it.
    EXPECT_FALSE(::MoveFileExW(source.c_str(), directory.c_str(), 0));
    EXPECT_EQ(::GetLastError(), 183u);
    EXPECT_FALSE(::MoveFileExW(source.c_str(), directory.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(::GetLastError(), 5u);
    // The three refusals must have left both sides as they were.
    EXPECT_NE(::GetFileAttributesW(directory.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(contents(source), "new");
    EXPECT_TRUE(::RemoveDirectoryW(directory.c_str()));
}

TEST_F(FilesTest, ReadsWritesAndPositionsFollowTheHandle) {
    const std::wstring path = scratch(L"io");
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid()) << ::GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(::WriteFile(file.get(), "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);

    struct Case {
        const char* name;
        LONGLONG distance;
        DWORD method;
        DWORD error;
        LONGLONG position;
    };
    // The order matters, as each seek starts where the last one left the handle. In a file of 10
    // bytes, 4 from the start is 4, 2 more is 6, and 3 before the end is 7. The next two would
    // land at -1, the second as 7 - 8; both fail with 131 (ERROR_NEGATIVE_SEEK) and leave 7.
    // Finally 20 past the end is 30, which is allowed.
    const Case seeks[] = {
        {"from the start", 4, FILE_BEGIN, 0, 4},
        {"from here", 2, FILE_CURRENT, 0, 6},
        {"from the end", -3, FILE_END, 0, 7},
        {"before the start", -1, FILE_BEGIN, 131, 7},
        {"before the start from here", -8, FILE_CURRENT, 131, 7},
        {"past the end", 20, FILE_END, 0, 30},
    };
    for (const Case& c : seeks) {
        SCOPED_TRACE(c.name);
        LARGE_INTEGER distance{};
        distance.QuadPart = c.distance;
        LARGE_INTEGER position{};
        const BOOL moved = ::SetFilePointerEx(file.get(), distance, &position, c.method);
        EXPECT_EQ(moved ? 0 : ::GetLastError(), c.error);
        // A move by zero from the current position only reports it. It is asked for separately so
        // that the refused seeks are checked too.
        LARGE_INTEGER none{};
        ASSERT_TRUE(::SetFilePointerEx(file.get(), none, &position, FILE_CURRENT));
        EXPECT_EQ(position.QuadPart, c.position);
    }

    // The seek to 30 did not lengthen the file: from 6, a read of up to 16 bytes finds just the
    // four before offset 10.
    LARGE_INTEGER at{};
    at.QuadPart = 6;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    char buffer[16] = {};
    ASSERT_TRUE(::ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "6789") << "a read gives what is there up to the count";
    ASSERT_TRUE(::ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u) << "a read at the end succeeds with nothing";

    // SetEndOfFile cuts at the current position. The reads left the handle at 10, where the call
    // would change nothing, so it goes back to 6 first.
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file.get()));
    LARGE_INTEGER size{};
    ASSERT_TRUE(::GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 6);
    EXPECT_TRUE(::FlushFileBuffers(file.get()));
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(::GetFileInformationByHandle(file.get(), &information));
    EXPECT_EQ(information.nFileSizeLow, 6u);
    EXPECT_EQ(information.nNumberOfLinks, 1u);
    EXPECT_EQ(
        information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
        0u);
    // The next open shares only reading, so it would fail with 32 while this handle still holds
    // write access.
    file.reset();

    const FileHandle reader = openExisting(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.valid());
    // No other handle is open by now, so the refusal comes from this handle's read-only access: 5,
    // not the 32 of a sharing conflict.
    EXPECT_FALSE(::WriteFile(reader.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(::GetLastError(), 5u);
    EXPECT_EQ(contents(path), "012345");
}

TEST_F(FilesTest, ARenameOntoItsOwnNameSucceedsAndACaseOnlyRenameKeepsTheNewCase) {
    const std::wstring path = scratch(L"name");
    std::wstring upper = path;
    for (wchar_t& c : upper) {
        c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    create(path, "data");
    struct Case {
        const char* name;
        std::wstring from, to;
        DWORD flags;
    };
    // The cases build on one another: the third leaves the file under the upper-case name, from
    // which the fourth starts. Moving to the other case needs no replace flag, because the file
    // found under that name is the source itself.
    const Case cases[] = {
        {"its own name", path, path, 0},
        {"its own name, replacing", path, path, MOVEFILE_REPLACE_EXISTING},
        {"to upper case", path, upper, 0},
        {"back to lower case, replacing", upper, path, MOVEFILE_REPLACE_EXISTING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(::MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags)) << ::GetLastError();
        EXPECT_EQ(contents(c.to), "data");
    }
}

TEST_F(FilesTest, ADirectoryReplacesAFileWhenAskedTo) {
    const std::wstring directory = scratch(L"directory");
    const std::wstring file = scratch(L"file");
    ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr)) << ::GetLastError();
    create(file, "old");
    // A taken name gives 183 without the replace flag, whatever is being moved. With the flag a
    // directory may take a file's place, though a file may not take a directory's, which gives 5.
    EXPECT_FALSE(::MoveFileExW(directory.c_str(), file.c_str(), 0));
    EXPECT_EQ(::GetLastError(), 183u);
    EXPECT_TRUE(::MoveFileExW(directory.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING))
        << ::GetLastError();
    // The file's name now stands for the directory, so it is RemoveDirectoryW that clears it away
    // at the end.
    EXPECT_NE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(::GetFileAttributesW(directory.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), 2u);
    EXPECT_TRUE(::RemoveDirectoryW(file.c_str())) << ::GetLastError();
}

TEST_F(FilesTest, DirectoryOpensFollowTheWindowsRules) {
    const std::wstring directory = scratch(L"directory");
    const std::wstring file = scratch(L"file");
    ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr)) << ::GetLastError();
    create(file, "data");
    // Marks a case without a Wine answer of its own. Zero could not serve, since it already stands
    // for an open that succeeds.
    constexpr DWORD kAsWindows = 0xFFFFFFFF;
    struct Case {
        const char* name;
        std::wstring path;
        DWORD access, flags;
        DWORD error;                   // 0 when the open succeeds
        DWORD wineError = kAsWindows;  // Wine 8's answer where it differs, asserted as a probe
    };
    // Without backup semantics a directory gives 5 when named plainly but 3 when named with a
    // trailing backslash. A file named with one gives 123 (ERROR_INVALID_NAME). With backup
    // semantics the backslash does no harm, and a directory opens even for reading and writing.
    const Case cases[] = {
        // Wine answers 5 as for a directory named without the backslash.
        {"trailing backslash without backup semantics", directory + L"\\", GENERIC_READ, 0, 3, 5},
        {"trailing backslash, read and write, without backup semantics", directory + L"\\",
         GENERIC_READ | GENERIC_WRITE, 0, 3, 5},
        {"a file named with a trailing backslash", file + L"\\", GENERIC_READ, 0, 123},
        {"trailing backslash with backup semantics", directory + L"\\", GENERIC_READ,
         FILE_FLAG_BACKUP_SEMANTICS, 0},
        {"read and write with backup semantics", directory, GENERIC_READ | GENERIC_WRITE,
         FILE_FLAG_BACKUP_SEMANTICS, 0},
        {"read and write without backup semantics", directory, GENERIC_READ | GENERIC_WRITE, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both conditions are needed: a case without a Wine answer is held to the common code
        // under Wine as well.
        const bool wineDiffers = c.wineError != kAsWindows && test::runningUnderWine();
        const FileHandle opened(::CreateFileW(c.path.c_str(), c.access, kShareAll, nullptr,
                                              OPEN_EXISTING, c.flags, nullptr));
        EXPECT_EQ(opened.valid() ? 0 : ::GetLastError(), wineDiffers ? c.wineError : c.error)
            << (wineDiffers ? "Wine now answers otherwise, perhaps as Windows does: if so, the "
                              "gap is closed and this case's Wine answer can go"
                            : "");
    }
    EXPECT_TRUE(::RemoveDirectoryW(directory.c_str())) << ::GetLastError();
}

TEST_F(FilesTest, TheCurrentDirectoryCannotBeRemoved) {
    const std::wstring directory = scratch(L"current");
    ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr)) << ::GetLastError();
    wchar_t full[1024];
    // Taken before the current directory changes, because a relative name would afterwards be
    // resolved from inside the directory itself.
    ASSERT_NE(::GetFullPathNameW(directory.c_str(), 1024, full, nullptr), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(directory.c_str())) << ::GetLastError();
    // The result and its error are kept and judged only after the process has stepped out again,
    // since SetCurrentDirectoryW may overwrite the last error.
    const BOOL removed = ::RemoveDirectoryW(full);
    const DWORD error = ::GetLastError();
    ASSERT_TRUE(::SetCurrentDirectoryW(L"..")) << ::GetLastError();
    EXPECT_FALSE(removed);
    EXPECT_EQ(error, 32u);
    // The same call succeeds once the directory is no longer the current one, which shows that the
    // 32 came from that alone.
    EXPECT_TRUE(::RemoveDirectoryW(full)) << ::GetLastError();
}

TEST_F(FilesTest, NamesWithCharactersWindowsForbidsAreInvalid) {
    struct Case {
        const char* name;
        std::wstring suffix;
    };
    // Each suffix holds a character that Win32 does not allow in a file name: one of ? * < > | and
    // the double quote, or a control character below 32, to which the tab belongs.
    const Case cases[] = {
        {"question mark", L"a?b"},        {"asterisk", L"a*b"}, {"less than", L"a<b"},
        {"greater than", L"a>b"},         {"bar", L"a|b"},      {"quote", L"a\"b"},
        {"control character", L"a\x01b"}, {"tab", L"a\tb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = scratch(c.suffix);
        const FileHandle created(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
        EXPECT_EQ(created.valid() ? 0 : ::GetLastError(), 123u);
        // No such file exists, yet the answer is 123 and not 2: the name is refused before
        // anything is looked up. Creating a directory must judge it the same way.
        EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(::GetLastError(), 123u);
        EXPECT_FALSE(::CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(::GetLastError(), 123u);
    }
}

}  // namespace
}  // namespace quorvane
