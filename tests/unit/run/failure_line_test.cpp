/*
 * Pins the text failureLine makes of a Failure by comparing the whole string, prefix and final
 * newline included. The first test varies which parts of the Failure are filled in, and so shows
 * where the subject, the reason and the exit number come from. The second holds everything but the
 * subject fixed and shows which of its characters are replaced. Both walk a table whose rows share
 * no state, so a new rule needs only a new row.
 */
#include "run/failure_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// The composition of the line: the raise site's words where it gave them, the kind's area and
// the code's plain meaning where it did not, and always exactly one line of UTF-8.
TEST(FailureLineTest, SaysWhatFailedAndWhyOnOneLine) {
    // A Failure is written by position: kind, code, a flag, subject, reason. An empty {} subject
    // or reason makes failureLine supply its own words.
    struct Case {
        const char* name;
        Failure failure;
        std::string line;
    };
    // The exit number follows the kind: 2 for Cancelled, 3 for Network, 5 for FileSystem. Code
    // 100503 reads as HTTP status 503, being 100000 + 503, yet is still printed raw at the end.
    // Carriage return and line feed give one '?' each, not one for the pair. In the last row the
    // expected text is split after the bytes of U+00E9, because the 'e' that follows is a hex
    // digit and would be read into the escape.
    const std::vector<Case> cases{
        {.name = "subject and reason from the raise site",
         .failure = {FailureKind::FileSystem, 32, false, L"the cache directory C:\\d",
                     L"another instance is working in this cache directory"},
         .line = "quorvane-fetch: the cache directory C:\\d: another instance is working in this "
                 "cache directory (exit 5, code 32)\n"},
        {.name = "reason from the code",
         .failure = {FailureKind::Network, 12029, true, L"the release host r.test", {}},
         .line = "quorvane-fetch: the release host r.test: no connection could be made to it "
                 "(exit 3, code 12029)\n"},
        {.name = "an HTTP status",
         .failure = {FailureKind::Network, 100503, true, L"the release host r.test", {}},
         .line = "quorvane-fetch: the release host r.test: it answered HTTP status 503 (exit 3, "
                 "code 100503)\n"},
        {.name = "a program code",
         .failure = {FailureKind::Network, 200003, false, L"the release host r.test", {}},
         .line = "quorvane-fetch: the release host r.test: its Content-Length is malformed or not "
                 "the expected length (exit 3, code 200003)\n"},
        {.name = "nothing from the raise site",
         .failure = {FailureKind::FileSystem, 161, false, {}, {}},
         .line =
             "quorvane-fetch: the cache directory: it or the status file is not at the path the "
             "program expects (exit 5, code 161)\n"},
        {.name = "a code without a meaning of its own",
         .failure = {FailureKind::FileSystem, 4321, false, L"C:\\d\\payload.part", {}},
         .line = "quorvane-fetch: C:\\d\\payload.part: the system reported error 4321 (exit 5, "
                 "code 4321)\n"},
        {.name = "an exception that is no failure",
         .failure = {FailureKind::FileSystem, 574, false, L"the run", {}},
         .line = "quorvane-fetch: the run: an unexpected error (exit 5, code 574)\n"},
        {.name = "cancelled",
         .failure = {FailureKind::Cancelled, 1223, false, {}, {}},
         .line = "quorvane-fetch: the download: the setup program cancelled it (exit 2, code "
                 "1223)\n"},
        {.name = "control characters of an argument",
         .failure = {FailureKind::FileSystem, 87, false, L"the option \"--a\r\nb\tc\x7f\"",
                     L"it is not one of them"},
         .line = "quorvane-fetch: the option \"--a??b?c?\": it is not one of them (exit 5, code "
                 "87)\n"},
        {.name = "text beyond ASCII",
         .failure =
             {FailureKind::FileSystem, 2, false, L"C:\\Donn\u00e9es\\\u6587\u4ef6\\\U0001F4E6", {}},
         .line = "quorvane-fetch: C:\\Donn\xc3\xa9"
                 "es\\\xe6\x96\x87\xe4\xbb\xb6\\\xf0\x9f\x93\xa6: it does not exist (exit 5, code "
                 "2)\n"},
    };
    for (const Case& c : cases) {
        // A mismatch does not end the loop, so one run reports each wrong row under its name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureLine(c.failure), c.line);
    }
}

// What a caller's path or argument brings into the line: every character that could end it, start
// a terminal's escape sequence or reorder what is shown becomes '?'; its neighbours outside those
// ranges pass unchanged.
TEST(FailureLineTest, ControlsSeparatorsAndDirectionMarksBecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::wstring subject;
        std::string shown;
    };
    // Some literals are split because a hex escape takes in all the hex digits after it: \x7f
    // followed directly by 'b' would be one character. Only the control itself is replaced, so an
    // escape before "[2J" leaves "?[2J". C1 runs from 0x80 to 0x9f, which puts the no-break space,
    // 0xa0, just outside it.
    const std::vector<Case> cases{
        {.name = "C0: escape, line feed, tab",
         .subject = L"a\x1b[2Jb\nc\td",
         .shown = "a?[2Jb?c?d"},
        {.name = "DEL",
         .subject = L"a\x7f"
                    L"b",
         .shown = "a?b"},
        {.name = "C1: the first, CSI, next line, the last",
         .subject = L"\x80[\x9b"
                    L"31m\x85\x9f",
         .shown = "?[?31m??"},
        {.name = "beside C1: tilde and no-break space", .subject = L"~\xa0", .shown = "~\xc2\xa0"},
        {.name = "line and paragraph separators",
         .subject = L"a\u2028"
                    L"b\u2029",
         .shown = "a?b?"},
        {.name = "embeddings, pop and overrides U+202A to U+202E",
         .subject = L"\u202a\u202b\u202c\u202d\u202e",
         .shown = "?????"},
        {.name = "isolates U+2066 to U+2069",
         .subject = L"\u2066\u2067\u2068\u2069",
         .shown = "????"},
        {.name = "marks: left-to-right, right-to-left, Arabic letter",
         .subject = L"\u200e\u200f\u061c",
         .shown = "???"},
        {.name = "neighbours: U+2030, U+206A and the zero-width joiner U+200D",
         .subject = L"\u2030\u206a\u200d",
         .shown = "\xe2\x80\xb0\xe2\x81\xaa\xe2\x80\x8d"},
        {.name = "a name that an override would show reversed",
         .subject = L"C:\\ProgramData\\\u202etxt.exe",
         .shown = "C:\\ProgramData\\?txt.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a reason keeps the built-in meaning of code 2, "it does not exist", out of the
        // line, so rows differ only in the subject.
        EXPECT_EQ(failureLine({FailureKind::FileSystem, 2, false, c.subject, L"it is wrong"}),
                  "quorvane-fetch: " + c.shown + ": it is wrong (exit 5, code 2)\n");
    }
}

}  // namespace
}  // namespace quorvane
