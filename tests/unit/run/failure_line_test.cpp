/*
 * Hands ready-made failures to `failureLine` and compares the complete text, final newline
 * included. A line holds the program name, the subject, the reason and, in parentheses, the exit
 * number and the code. The exit number follows the failure's kind, not its code: in these rows
 * Network gives 3, FileSystem 5 and Cancelled 2.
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
    struct Case {
        const char* name;
        Failure failure;
        // Expected output as UTF-8 bytes. In the last row the literal is split after \xa9 because
        // a hex escape takes in every hex digit behind it, and the e of "es" is one. U+1F4E6 must
        // come out as the four bytes f0 9f 93 a6.
        std::string line;
    };
    // An HTTP status travels as 100000 plus the status, so 100503 reads as 503 in the reason while
    // the parentheses keep 100503. A code with no words of its own, such as 4321, is named by its
    // number. Each control character becomes one question mark: CR and LF give two, tab and 0x7f
    // one each, so the output cannot break into a second line.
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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureLine(c.failure), c.line);
    }
}

}  // namespace
}  // namespace quorvane
