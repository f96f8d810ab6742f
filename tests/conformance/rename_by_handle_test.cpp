/*
 * Checks that a file can be published by renaming it through an open handle, so that the file
 * moved is the one held, whatever happens to its name meanwhile. Each test takes scratch names,
 * creates its files, opens one with openForPublication and passes the handle to renameHandle, then
 * reads the results back by name. The handle must be closed before its file is read back.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "scratch_files.h"
#include "wine_detection.h"

namespace quorvane::test {
namespace {

class RenameByHandleTest : public ScratchFiles {
  protected:
    // Expects a full path that fits in 1024 characters with its null. The renames get full paths
    // because renameHandle passes no root directory.
    static std::wstring absolute(const std::wstring& path) {
        wchar_t buffer[1024];
        const DWORD length = ::GetFullPathNameW(path.c_str(), 1024, buffer, nullptr);
        return std::wstring(buffer, length);
    }

    // Renames the file of `handle` to `newPath`; the last error on failure, 0 on success.
    static DWORD renameHandle(HANDLE handle, const std::wstring& newPath, bool replace = false) {
        // The API counts the name in bytes, without a null: 10 characters make 20 bytes with the
        // two-byte wchar_t of Windows.
        const DWORD nameBytes = static_cast<DWORD>(newPath.size() * sizeof(wchar_t));
        // The structure already holds the first character of the name, so adding the full name
        // leaves room for a null, which the zeroed buffer supplies.
        std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = replace ? TRUE : FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = nameBytes;
        std::copy(newPath.begin(), newPath.end(), rename->FileName);
        return ::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                            static_cast<DWORD>(buffer.size()))
                   ? 0
                   : ::GetLastError();
    }

    // Sharing for reading alone keeps others from writing, renaming or deleting the file while the
    // handle is open. DELETE access is what a rename through the handle needs. A link is opened
    // itself, not its target. The caller closes the handle.
    static HANDLE openForPublication(const std::wstring& path,
                                     DWORD access = GENERIC_READ | DELETE) {
        return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

// While the verified file's handle is open, nobody can move another file under its name; the
// handle then moves exactly that file.
TEST_F(RenameByHandleTest, MovesTheFileItHoldsAndNoOtherCanTakeItsName) {
    // Names come before the files, since scratch deletes whatever already bears the name.
    const std::wstring part = absolute(scratch(L"payload.part"));
    const std::wstring other = absolute(scratch(L"other"));
    const std::wstring archive = absolute(scratch(L"payload.7z"));
    create(part, "verified");
    create(other, "intruder");
    const HANDLE held = openForPublication(part);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();

    EXPECT_FALSE(::MoveFileExW(other.c_str(), part.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::MoveFileExW(part.c_str(), (part + L".moved").c_str(), 0));
    // Belongs to the second move, so it must be read before DeleteFileW can change the last error.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(part.c_str()));

    EXPECT_EQ(renameHandle(held, archive), 0u);
    ::CloseHandle(held);
    // Works only after the close: contents does not share delete access, which the held handle
    // has.
    EXPECT_EQ(contents(archive), "verified");
    EXPECT_EQ(::GetFileAttributesW(part.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(contents(other), "intruder");
}

TEST_F(RenameByHandleTest, RefusesToReplaceOrToRenameWithoutDeleteAccess) {
    const std::wstring part = absolute(scratch(L"payload.part"));
    const std::wstring archive = absolute(scratch(L"payload.7z"));
    create(part, "new");
    create(archive, "published before");

    const HANDLE held = openForPublication(part);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    // Replacing is off by default, so the existing target makes the rename fail and both files
    // keep their contents.
    EXPECT_EQ(renameHandle(held, archive), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ::CloseHandle(held);
    EXPECT_EQ(contents(archive), "published before");
    EXPECT_EQ(contents(part), "new");

    // Wine renames through a handle without delete access; Windows requires it.
    if (runningUnderWine()) {
        return;
    }
    const HANDLE reader = openForPublication(part, GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
    // The target name is free, so the refusal can come only from the missing delete access.
    EXPECT_EQ(renameHandle(reader, absolute(scratch(L"elsewhere"))),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::CloseHandle(reader);
    EXPECT_EQ(contents(part), "new");
}

}  // namespace
}  // namespace quorvane::test
