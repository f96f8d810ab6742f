/*
 * Pins down how GetFullPathNameW normalises absolute paths and reports lengths, and how
 * GetDriveTypeW classifies the C: root. The table test goes through fullPath, which sizes its own
 * string, while the buffer test calls the API directly to see the too-small answer and the
 * file-part pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace quorvane {
namespace {

// The full path through the two-call convention: the size first, then the text.
std::wstring fullPath(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    // Zero means failure; the error text matches no expected path, so the comparison fails and
    // shows the code.
    if (needed == 0) {
        return L"<error " + std::to_wstring(::GetLastError()) + L">";
    }
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    EXPECT_EQ(length + 1, needed) << "the size asked for includes the terminator, the result does not";
    // Drops the slot for the terminator, which would otherwise count in the comparison: C:\a\b
    // needs 7 but has length 6.
    full.resize(length);
    return full;
}

TEST(FullPathTest, AbsolutePathsTakeTheWindowsForm) {
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring full;
    };
    // Every input is absolute, so no result depends on the current directory.
    const Case cases[] = {
        {"already full", L"C:\\a\\b", L"C:\\a\\b"},
        {"drive root", L"C:\\", L"C:\\"},
        {"forward slashes", L"C:/a/b", L"C:\\a\\b"},
        {"parent", L"C:\\a\\..\\b", L"C:\\b"},
        {"parent above the root", L"C:\\..\\..\\a", L"C:\\a"},
        {"dot", L"C:\\a\\.\\b", L"C:\\a\\b"},
        {"doubled separator", L"C:\\a\\\\b", L"C:\\a\\b"},
        {"trailing backslash kept", L"C:\\a\\b\\", L"C:\\a\\b\\"},
        {"trailing dot", L"C:\\a\\b.", L"C:\\a\\b"},
        {"trailing dots and spaces", L"C:\\a\\b. . ", L"C:\\a\\b"},
        {"inner dot kept", L"C:\\a\\b.c", L"C:\\a\\b.c"},
        {"inner name loses one trailing dot", L"C:\\a..\\b", L"C:\\a.\\b"},
        {"long-path form keeps its prefix", L"\\\\?\\C:/a\\..\\b", L"\\\\?\\C:\\b"},
        {"device form keeps its prefix", L"\\\\.\\C:\\a\\.\\b", L"\\\\.\\C:\\a\\b"},
        {"UNC share is the root", L"//server/share/../x", L"\\\\server\\share\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fullPath(c.path), c.full);
    }
}

TEST(FullPathTest, ASmallBufferIsToldTheSizeAndTheFilePartPointsAtTheName) {
    const std::wstring path = L"C:\\dir\\name.txt";
    wchar_t buffer[32];
    LPWSTR filePart = nullptr;
    // The path has 15 characters, so a size of 15 leaves no room for the terminator and the call
    // returns 16; with room it returns 15.
    EXPECT_EQ(::GetFullPathNameW(path.c_str(), static_cast<DWORD>(path.size()), buffer, &filePart), path.size() + 1);
    EXPECT_EQ(::GetFullPathNameW(path.c_str(), 32, buffer, &filePart), path.size());
    EXPECT_EQ(std::wstring(buffer), path);
    ASSERT_NE(filePart, nullptr);
    EXPECT_EQ(std::wstring(filePart), L"name.txt");

    // Starts non-null, so the null check below proves that the call cleared it.
    filePart = buffer;
    EXPECT_EQ(::GetFullPathNameW(L"C:\\dir\\", 32, buffer, &filePart), 7u);
    EXPECT_EQ(filePart, nullptr) << "a path that ends in a separator names no file";
}

TEST(DriveTypeTest, TheSystemDriveIsFixed) { EXPECT_EQ(::GetDriveTypeW(L"C:\\"), DRIVE_FIXED); }

}  // namespace
}  // namespace quorvane
