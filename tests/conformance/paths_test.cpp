/*
 * Pins down how GetFullPathNameW rewrites absolute paths, reserved device names and bare servers,
 * and what GetDriveTypeW reports for the system drive. The first test compares just the resulting
 * text through the fullPath helper; the next two call the API directly, because they also check
 * the returned length and the file-part pointer. The paths are handled as text and no test creates
 * them. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "support/full_path.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

using test::fullPath;

TEST(FullPathTest, AbsolutePathsTakeTheWindowsForm) {
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring full;
    };
    // A parent step cannot climb above the root, so C:\..\..\a ends as C:\a. For a UNC path the
    // root includes the share, so //server/share/../x keeps it. The last name loses all its
    // trailing dots and spaces, but an inner name loses a single dot: a.. becomes a. there.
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
    // The path has 15 characters. A buffer size of 15 leaves no room for the null, so the call
    // returns the size needed with the null, 16. With enough room it returns 15, the length
    // without the null.
    EXPECT_EQ(::GetFullPathNameW(path.c_str(), static_cast<DWORD>(path.size()), buffer, &filePart),
              path.size() + 1);
    EXPECT_EQ(::GetFullPathNameW(path.c_str(), 32, buffer, &filePart), path.size());
    EXPECT_EQ(std::wstring(buffer), path);
    ASSERT_NE(filePart, nullptr);
    EXPECT_EQ(std::wstring(filePart), L"name.txt");

    // Set to a non-null value first, so the check below proves that the call itself cleared the
    // pointer.
    filePart = buffer;
    EXPECT_EQ(::GetFullPathNameW(L"C:\\dir\\", 32, buffer, &filePart), 7u);
    EXPECT_EQ(filePart, nullptr) << "a path that ends in a separator names no file";
}

TEST(FullPathTest, DeviceNamesAndBareServersNameNoFile) {
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring full;
        const wchar_t* filePart;  // null when the full path names no file
    };
    // A device name as the last component replaces the whole path, whatever its directory, and
    // keeps its letter case. An extension, a colon or trailing spaces are dropped with the
    // directory. Port numbers run from 1 to 9, so COM10 and com0 stay ordinary files, as does nul
    // on a share.
    const Case cases[] = {
        {"serial port", L"COM1", L"\\\\.\\COM1", nullptr},
        {"null device in any directory", L"C:\\dir\\nul", L"\\\\.\\nul", nullptr},
        {"null device in a relative directory", L"sub\\NUL", L"\\\\.\\NUL", nullptr},
        {"console", L"con", L"\\\\.\\con", nullptr},
        {"printer port", L"C:\\LPT9", L"\\\\.\\LPT9", nullptr},
        {"console input", L"CONIN$", L"\\\\.\\CONIN$", nullptr},
        {"console output", L"conout$", L"\\\\.\\conout$", nullptr},
        {"console input in a directory", L"C:\\dir\\CONIN$", L"\\\\.\\CONIN$", nullptr},
        {"device with an extension", L"C:\\dir\\nul.txt", L"\\\\.\\nul", nullptr},
        {"device with spaces before an extension", L"C:\\dir\\com1 .x", L"\\\\.\\com1", nullptr},
        {"device with a colon", L"C:\\dir\\aux:", L"\\\\.\\aux", nullptr},
        {"device with trailing spaces", L"C:\\dir\\prn  ", L"\\\\.\\prn", nullptr},
        {"a device name inside the path is a directory", L"C:\\nul\\x", L"C:\\nul\\x", L"x"},
        {"port ten is a file", L"C:\\dir\\COM10", L"C:\\dir\\COM10", L"COM10"},
        {"port zero is a file", L"C:\\dir\\com0", L"C:\\dir\\com0", L"com0"},
        {"a longer name is a file", L"C:\\dir\\nullx", L"C:\\dir\\nullx", L"nullx"},
        {"a device name on a share is a file", L"\\\\s\\h\\nul", L"\\\\s\\h\\nul", L"nul"},
        {"server alone", L"\\\\server", L"\\\\server", nullptr},
        {"server with a backslash", L"\\\\server\\", L"\\\\server\\", nullptr},
        {"server and share", L"\\\\server\\share", L"\\\\server\\share", L"share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t buffer[64] = {};
        // Starts non-null, so a null afterwards was written by the call.
        LPWSTR filePart = buffer;
        const DWORD length = ::GetFullPathNameW(c.path.c_str(), 64, buffer, &filePart);
        ASSERT_NE(length, 0u) << ::GetLastError();
        // Built from the returned length rather than up to the null, so a wrong length shows up
        // here too.
        EXPECT_EQ(std::wstring(buffer, length), c.full);
        EXPECT_EQ(length, c.full.size());
        if (c.filePart == nullptr) {
            EXPECT_EQ(filePart, nullptr);
        } else {
            // Stops the test before a null pointer could be made into a string.
            ASSERT_NE(filePart, nullptr);
            EXPECT_EQ(std::wstring(filePart), c.filePart);
        }
    }
}

TEST(DriveTypeTest, TheSystemDriveIsFixed) {
    EXPECT_EQ(::GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
}

}  // namespace
}  // namespace quorvane
