// The one case folding of the program and the layer: ASCII letters only, whatever the locale.
#include "platform/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(AsciiCase, OnlyAsciiLettersMatchAcrossCase) {
    struct Case {
        const char* name;
        std::wstring a;
        std::wstring b;
        bool equal;
    };
    const Case cases[] = {
        {"same text", L"identity", L"identity", true},
        {"every letter in the other case", L"C:\\ProgramData\\Quorvane",
         L"c:\\pROGRAMdATA\\qUORVANE", true},
        {"first and last letters", L"AZaz", L"azAZ", true},
        {"empty", L"", L"", true},
        {"prefix only", L"http", L"https", false},
        {"different letter", L"COM1", L"CON1", false},
        // One bit apart like a case pair, yet no letters.
        {"@ and `", L"@", L"`", false},
        {"[ and {", L"[", L"{", false},
        {"^ and ~", L"^", L"~", false},
        {"digit and control", L"1", L"\x11", false},
        // Letters beyond ASCII compare exactly, as NTFS names and hex digests need no more.
        {"E acute", L"\u00C9", L"\u00E9", false},
        {"dotted capital I and i", L"\u0130", L"i", false},
        {"Kelvin sign and k", L"\u212A", L"k", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equalIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(equalIgnoringAsciiCase(c.b, c.a), c.equal);
    }
}

// The narrow form sees bytes: the bytes of a Latin-1 or UTF-8 capital are no capitals.
TEST(AsciiCase, NarrowTextMatchesByteByByte) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"header name", "Content-Length", "content-length", true},
        {"token", "BYTES", "bytes", true},
        {"Latin-1 E acute", "\xC9", "\xE9", false},
        {"UTF-8 E acute", "\xC3\x89", "\xC3\xA9", false},
        {"different lengths", "close", "closed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equalIgnoringAsciiCase(c.a, c.b), c.equal);
    }
}

TEST(AsciiCase, LowerAndUpperChangeOnlyAsciiLetters) {
    EXPECT_EQ(asciiLowerCase(std::wstring(L"C:\\ProgramData\\QUORVANE\u00C9@[")),
              L"c:\\programdata\\quorvane\u00C9@[");
    EXPECT_EQ(asciiLowerCase(std::string("Host: A-Z.Test")), "host: a-z.test");
    EXPECT_EQ(asciiUpper(L'c'), L'C');
    EXPECT_EQ(asciiUpper(L'C'), L'C');
    EXPECT_EQ(asciiUpper(L'`'), L'`');
    EXPECT_EQ(asciiUpper(L'{'), L'{');
    EXPECT_EQ(asciiUpper(L'\u00E9'), L'\u00E9');
    EXPECT_EQ(asciiLower('@'), '@');
    EXPECT_EQ(asciiLower('['), '[');
}

}  // namespace
}  // namespace quorvane
