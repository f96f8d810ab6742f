// Wide text to UTF-8 through WideCharToMultiByte, as the line on standard error is written.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace quorvane {
namespace {

struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

// The second text takes 20 bytes: 8 for the first word with its two-byte letter, 6 for two
// characters of three bytes, 4 for the last, and two spaces. Its literal is split after \xa9
// because the hex escape would otherwise swallow the following "e".
const Case kCases[] = {
    {"ASCII", L"C:\\ProgramData", "C:\\ProgramData"},
    {"two, three and four bytes", L"Donn\u00e9es \u6587\u4ef6 \U0001F4E6",
     "Donn\xc3\xa9"
     "es \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\xa6"},
};

TEST(TextTest, WideTextBecomesUtf8WithTheTwoCallSizeConvention) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // An explicit length means no terminator is converted or counted.
        const int length = static_cast<int>(c.wide.size());
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(size, static_cast<int>(c.utf8.size()));
        std::string out(static_cast<std::size_t>(size), '\0');
        EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, out.data(), size,
                                        nullptr, nullptr),
                  size);
        EXPECT_EQ(out, c.utf8);
        ::SetLastError(0);
        // One byte short, the call returns 0 and not a shortened length.
        EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, out.data(), size - 1,
                                        nullptr, nullptr),
                  0);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

TEST(TextTest, ATerminatedTextCountsItsNul) {
    // A length of -1 means the text runs to its NUL, which is converted too: three letters and the
    // NUL make 4.
    EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, nullptr), 4);
}

}  // namespace
}  // namespace quorvane
