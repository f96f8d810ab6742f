// The layer's own UTF-8: the host's command line, file names and headers come in through it and
// the program's wide text goes out through it, so a malformed sequence must never turn into a
// character it does not encode (an overlong "/" into a path separator).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/base/text.h"

namespace quorvane::test {
namespace {

TEST(Utf8Test, HostTextBecomesWideTextAndMalformedSequencesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        // One element holds one code point, so the four-byte sequence for 0x1F4E6 becomes a single
        // wide character and not a surrogate pair.
        std::wstring wide;
    };
    // Every byte of a malformed sequence gives its own U+FFFD, and decoding resumes at the next
    // byte: F4 90 80 80 gives four, while E6 before "a" gives one and keeps the "a". Literals are
    // split before "b" or "a" because a hex escape would otherwise take that letter as another
    // digit.
    const std::vector<Case> cases{
        {"ASCII", "C:/ProgramData", L"C:/ProgramData"},
        {"two, three and four bytes",
         "\xc3\xa9\xe6\x96\x87\xf0\x9f\x93\xa6",
         {0xE9, 0x6587, 0x1F4E6}},
        {"U+FFFD itself is one character", "\xef\xbf\xbd", {0xFFFD}},
        {"an overlong slash is no slash",
         "a\xc0\xaf"
         "b",
         {L'a', 0xFFFD, 0xFFFD, L'b'}},
        {"an overlong three-byte form", "\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"an encoded surrogate", "\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"a sequence cut short by the end", "a\xe6\x96", {L'a', 0xFFFD, 0xFFFD}},
        {"a sequence cut short by a character",
         "\xe6"
         "a",
         {0xFFFD, L'a'}},
        {"a continuation byte alone", "\x80", {0xFFFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layer::fromUtf8(c.utf8), c.wide);
    }
}

TEST(Utf8Test, WideTextOfWholeCodePointsOrSurrogatePairsBecomesUtf8) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
        // Tells a substituted U+FFFD from a clean conversion, which the bytes alone cannot show.
        bool replaced;
    };
    // A pair joins only when the high half comes directly before the low one: 0xD83D, 0xDE00 is
    // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. In any other order each half is replaced by
    // itself, so two stray halves give two replacement characters.
    const std::vector<Case> cases{
        {"a whole code point", {0x1F600}, "\xf0\x9f\x98\x80", false},
        {"the same as a surrogate pair", {0xD83D, 0xDE00}, "\xf0\x9f\x98\x80", false},
        {"a lone high surrogate",
         {L'a', 0xD83D, L'b'},
         "a\xef\xbf\xbd"
         "b",
         true},
        {"a low surrogate before a high one", {0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd", true},
        {"a pair split by a character",
         {0xD83D, L'a', 0xDE00},
         "\xef\xbf\xbd"
         "a\xef\xbf\xbd",
         true},
        {"beyond U+10FFFF", {0x110000}, "\xef\xbf\xbd", true},
        {"a negative wide character", {static_cast<wchar_t>(-1)}, "\xef\xbf\xbd", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const layer::Utf8Text text = layer::encodeUtf8(c.wide);
        EXPECT_EQ(text.bytes, c.utf8);
        EXPECT_EQ(text.replaced, c.replaced);
    }
}

}  // namespace
}  // namespace quorvane::test
