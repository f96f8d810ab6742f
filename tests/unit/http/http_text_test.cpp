/*
 * Runs tables of wide texts through the number and content-range parsers, and fixed strings
 * through the two validator filters. The parsers return whether the text was accepted and pass the
 * number back through a reference, so the table loops look at that number only where acceptance is
 * expected. The filters signal refusal with an empty string instead.
 */
#include "http/http_text.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace quorvane {
namespace {

// UINT64_MAX is 18446744073709551615, so the text one above it must be refused, not wrapped to 0.
// Leading zeros are fine: "007" gives 7.
TEST(ParseDecimalU64, AcceptsExactlyPlainNumbersThatFit) {
    struct Case {
        const wchar_t* text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {L"0", true, 0},
        {L"007", true, 7},
        {L"18446744073709551615", true, UINT64_MAX},
        {L"18446744073709551616", false, 0},
        {L"99999999999999999999", false, 0},
        {L"", false, 0},
        {L"+1", false, 0},
        {L" 1", false, 0},
        {L"1 ", false, 0},
        {L"0x1f", false, 0},
        {L"-1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "text " << std::string(c.text, c.text + std::wcslen(c.text)));
        std::uint64_t value = 12345;
        EXPECT_EQ(parseDecimalU64(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // A refused text leaves the caller's variable alone: 42 goes in and 42 must still be there.
    std::uint64_t untouched = 42;
    EXPECT_FALSE(parseDecimalU64(L"", untouched));
    EXPECT_EQ(untouched, 42u);
}

TEST(ContentRangeTest, AcceptsOnlyTheRequestedPartOfThisPayload) {
    // With 100 bytes the last valid offset is 99, so "0-100/100" fails by its end and "0-99/101"
    // by its total. "1-99/100" is well formed but fails because byte 0 was asked for.
    constexpr std::uint64_t kPayloadSize = 100;
    struct Case {
        const wchar_t* value;
        std::uint64_t expectedFirst;
        bool ok;
        std::uint64_t last;
    } cases[] = {
        {L"bytes 0-99/100", 0, true, 99},
        {L"bytes 10-19/100", 10, true, 19},
        {L"bytes 0-0/100", 0, true, 0},
        {L"bytes 0-100/100", 0, false, 0},
        {L"bytes 0-99/101", 0, false, 0},
        {L"bytes 10-9/100", 10, false, 0},
        {L"bytes 0-99/*", 0, false, 0},
        {L"bytes */100", 0, false, 0},
        {L"Bytes 0-99/100", 0, false, 0},
        {L" bytes 0-99/100", 0, false, 0},
        {L"bytes 0 -99/100", 0, false, 0},
        {L"bytes 1-99/100", 0, false, 0},
        {L"bytes 0-99", 0, false, 0},
        {L"bytes", 0, false, 0},
        {L"", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "value " << std::string(c.value, c.value + std::wcslen(c.value)));
        std::uint64_t last = 0;
        EXPECT_EQ(parseContentRange(c.value, c.expectedFirst, kPayloadSize, last), c.ok);
        if (c.ok) {
            EXPECT_EQ(last, c.last);
        }
    }
}

TEST(Validators, KeepOnlyWholePrintableAsciiOfUsableLength) {
    // One unacceptable character empties the whole result; it is not dropped from the text.
    EXPECT_EQ(toPrintableAscii(L"\"abc\" ~"), "\"abc\" ~");
    EXPECT_EQ(toPrintableAscii(L"a\tb"), "");
    EXPECT_EQ(toPrintableAscii(L"caf\u00e9"), "");
    EXPECT_EQ(toPrintableAscii(L"a\x7f"), "");

    // 1024 characters is the longest length accepted; one more gives the empty string.
    EXPECT_EQ(usableValidator(std::string(1024, 'v')), std::string(1024, 'v'));
    EXPECT_EQ(usableValidator(std::string(1025, 'v')), "");
    EXPECT_EQ(usableValidator("\"a\"\r\n"), "");
    EXPECT_EQ(usableValidator("a\nb"), "");
    EXPECT_EQ(usableValidator(""), "");
}

}  // namespace
}  // namespace quorvane
