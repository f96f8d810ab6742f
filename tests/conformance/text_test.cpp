// Wide text to UTF-8 through WideCharToMultiByte, as the line on standard error is written.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

using test::runningUnderWine;

struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

// The second text takes 20 bytes: 8 for the first word with its two-byte letter, 6 for the two
// ideographs, 4 for the emoji and 2 for the spaces. Its literal is split after \xa9 because a hex
// escape takes in every hex digit that follows, and the next letter is an e.
const Case kCases[] = {
    {"ASCII", L"C:\\ProgramData", "C:\\ProgramData"},
    {"two, three and four bytes", L"Donn\u00e9es \u6587\u4ef6 \U0001F4E6",
     "Donn\xc3\xa9"
     "es \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\xa6"},
};

TEST(TextTest, WideTextBecomesUtf8WithTheTwoCallSizeConvention) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int length = static_cast<int>(c.wide.size());
        // A null buffer of size 0 asks for the size only. The length is given explicitly, so no
        // NUL is converted or counted.
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(size, static_cast<int>(c.utf8.size()));
        std::string out(static_cast<std::size_t>(size), '\0');
        EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, out.data(), size,
                                        nullptr, nullptr),
                  size);
        EXPECT_EQ(out, c.utf8);
        ::SetLastError(0);
        // One byte too few, such as 19 for the 20-byte text, must fail as a whole and return 0,
        // not a shortened length.
        EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), length, out.data(), size - 1,
                                        nullptr, nullptr),
                  0);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

TEST(TextTest, ATerminatedTextCountsItsNul) {
    // Length -1 means up to and including the NUL: three letters and the NUL make 4.
    EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, nullptr), 4);
}

// Wide text as a Windows program builds it: UTF-16, surrogate pairs included, where a surrogate
// without its partner is what UTF-8 cannot carry.
TEST(TextTest, SurrogatesFlagsAndLengthsAsWindowsTakesThem) {
    // Cannot clash with a real answer, as the call returns 0 on failure and a positive count
    // otherwise.
    constexpr int kNoWineDifference = -1;
    struct Conversion {
        int result = 0;
        DWORD error = 0;  // when result is 0
        std::string utf8 = {};
    };
    struct Row {
        const char* name;
        std::wstring wide;
        // Optional because 0 and negative numbers are lengths under test, which leaves no plain
        // int to mean "not given".
        std::optional<int> length = {};  // none: the text's own, without its NUL
        DWORD flags = 0;
        bool usedDefaultChar = false;
        Conversion expected;
        // Where Wine 8 differs: what it gives instead, asserted as a probe that notices when a
        // newer Wine converts as Windows does.
        int wineResult = kNoWineDifference;
    };
    // U+FFFD takes three bytes, so a lone surrogate between two letters gives 1 + 3 + 1 = 5 and
    // two lone ones give 6. Results with a NUL pass the count 5 to std::string, which would
    // otherwise stop at the NUL and hold only 4 bytes.
    const Row rows[] = {
        {.name = "a surrogate pair is one code point",
         .wide = {0xD83D, 0xDE00},
         .expected = {.result = 4, .utf8 = "\xf0\x9f\x98\x80"}},
        {.name = "a surrogate pair, invalid characters refused",
         .wide = {0xD83D, 0xDE00},
         .flags = WC_ERR_INVALID_CHARS,
         .expected = {.result = 4, .utf8 = "\xf0\x9f\x98\x80"}},
        {.name = "a lone high surrogate becomes U+FFFD",
         .wide = {L'a', 0xD83D, L'b'},
         .expected = {.result = 5,
                      .utf8 = "a\xef\xbf\xbd"
                              "b"}},
        {.name = "a high surrogate at the end becomes U+FFFD",
         .wide = {L'a', 0xD83D},
         .expected = {.result = 4, .utf8 = "a\xef\xbf\xbd"}},
        {.name = "a low surrogate before a high one: two U+FFFD",
         .wide = {0xDE00, 0xD83D},
         .expected = {.result = 6, .utf8 = "\xef\xbf\xbd\xef\xbf\xbd"}},
        {.name = "a lone surrogate, invalid characters refused",
         .wide = {L'a', 0xD83D, L'b'},
         .flags = WC_ERR_INVALID_CHARS,
         .expected = {.error = ERROR_NO_UNICODE_TRANSLATION}},
        {.name = "a lone low surrogate, invalid characters refused",
         .wide = {0xDE00},
         .flags = WC_ERR_INVALID_CHARS,
         .expected = {.error = ERROR_NO_UNICODE_TRANSLATION}},
        {.name = "length -1: up to and with the NUL",
         .wide = {0xD83D, 0xDE00},
         .length = -1,
         .expected = {.result = 5, .utf8 = std::string("\xf0\x9f\x98\x80\0", 5)}},
        {.name = "any negative length is -1",
         .wide = {0xD83D, 0xDE00},
         .length = -7,
         .expected = {.result = 5, .utf8 = std::string("\xf0\x9f\x98\x80\0", 5)}},
        {.name = "length 0",
         .wide = {L'a'},
         .length = 0,
         .expected = {.error = ERROR_INVALID_PARAMETER}},
        // Wine 8 converts as if the flag were not there.
        {.name = "a flag other than WC_ERR_INVALID_CHARS",
         .wide = {L'a'},
         .flags = WC_NO_BEST_FIT_CHARS,
         .expected = {.error = ERROR_INVALID_FLAGS},
         .wineResult = 1},
        // Wine 8 takes it, and converts.
        {.name = "a used-default flag to set",
         .wide = {L'a'},
         .usedDefaultChar = true,
         .expected = {.error = ERROR_INVALID_PARAMETER},
         .wineResult = 1},
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        const int length = c.length.value_or(static_cast<int>(c.wide.size()));
        BOOL usedDefault = FALSE;
        // Null in all rows but the one that tests it, since a conversion to UTF-8 refuses this
        // pointer.
        BOOL* const used = c.usedDefaultChar ? &usedDefault : nullptr;
        const bool wine = c.wineResult != kNoWineDifference && runningUnderWine();
        const int expectedResult = wine ? c.wineResult : c.expected.result;
        // HasFailure covers the whole test so far. Remembering its state lets the hint at the end
        // of the loop appear only if this row is the first to fail.
        const bool failedBefore = ::testing::Test::HasFailure();
        // The size first, then the conversion into a buffer of exactly that size.
        ::SetLastError(0xDEADBEEF);
        const int size = ::WideCharToMultiByte(CP_UTF8, c.flags, c.wide.c_str(), length, nullptr, 0,
                                               nullptr, used);
        EXPECT_EQ(size, expectedResult);
        if (expectedResult == 0) {
            EXPECT_EQ(::GetLastError(), c.expected.error);
        }
        // No row expects more than 6 bytes, so 64 are ample, and the returned count marks where
        // the text ends.
        std::string out(64, '\0');
        ::SetLastError(0xDEADBEEF);
        const int written =
            ::WideCharToMultiByte(CP_UTF8, c.flags, c.wide.c_str(), length, out.data(),
                                  static_cast<int>(out.size()), nullptr, used);
        EXPECT_EQ(written, expectedResult);
        if (expectedResult == 0) {
            EXPECT_EQ(::GetLastError(), c.expected.error);
        } else if (!wine) {
            // The check above does not stop the row, so `written` may still be 0 or unexpected
            // here and is kept from going negative. Where Wine's own answer applies, only the
            // count is known and the bytes are not compared.
            EXPECT_EQ(out.substr(0, static_cast<std::size_t>(written > 0 ? written : 0)),
                      c.expected.utf8);
        }
        if (wine && !failedBefore && ::testing::Test::HasFailure()) {
            ADD_FAILURE() << "Wine now converts differently, perhaps as Windows does: if so, the "
                             "gap is closed and this case's Wine answer can go";
        }
    }
}

}  // namespace
}  // namespace quorvane
