/*
 * Runs the download option parser on hand-built argument lists and compares the failure code with
 * the expected one. The fixture's `parse` turns the wide strings into the argc and argv pair the
 * parser takes and catches what it throws. Accepted values are then read back from the context,
 * which the parser has filled. The release settings take part in the check too, so the last test
 * varies those while the arguments stay valid.
 */
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/failure.h"
#include "support/failure_of.h"
#include "support/process_state.h"

namespace quorvane {
namespace {

class CommandLineTest : public test::ProcessStateTest {
  protected:
    // Parses `arguments` (program name added) and returns the failure code, 0 when accepted.
    static std::uint32_t parse(std::vector<std::wstring> arguments) {
        arguments.insert(arguments.begin(), L"quorvane-fetch.exe");
        // Collected only after the insert above: these pointers point into the strings of
        // `arguments`, and a later change of that vector could leave them dangling.
        std::vector<const wchar_t*> argv;
        for (const auto& a : arguments) {
            argv.push_back(a.c_str());
        }
        return test::finalFailureCode(FailureKind::FileSystem, [&] {
            parseDownloadOptions(static_cast<int>(argv.size()), argv.data());
        });
    }
};

const std::wstring kEvent = L"Local\\QuorvaneDownloadCancel-0123abcdEF";

TEST_F(CommandLineTest, AcceptsTheOptionsInAnyOrderAndKeepsTheLastOfEach) {
    // A repeated option is no error: `--cache-dir` comes first with A, then with B, and B stays.
    EXPECT_EQ(parse({L"--status", L"S", L"--cancel-event", kEvent, L"--cache-dir", L"A",
                     L"--cache-dir", L"B"}),
              0u);
    EXPECT_EQ(context().cacheDir, L"B");
    EXPECT_EQ(context().statusPath, L"S");
    EXPECT_EQ(context().cancelEventName, kEvent);
}

TEST_F(CommandLineTest, RejectsMalformedCommandLines) {
    // Apart from the empty list, each row departs in one point from a command line that would
    // pass, so a wrong result points at one rule.
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
    } cases[] = {
        {"no arguments", {}},
        {"option without value", {L"--cache-dir", L"A", L"--status", L"S", L"--cancel-event"}},
        {"option in capitals",
         {L"--Cache-Dir", L"A", L"--status", L"S", L"--cancel-event", kEvent}},
        {"joined by =", {L"--cache-dir=A", L"--status", L"S", L"--cancel-event", kEvent}},
        {"single dash", {L"-cache-dir", L"A", L"--status", L"S", L"--cancel-event", kEvent}},
        {"no cancel event", {L"--cache-dir", L"A", L"--status", L"S"}},
        {"empty status", {L"--cache-dir", L"A", L"--status", L"", L"--cancel-event", kEvent}},
        {"cleanup is no download option",
         {L"--cleanup", L"A", L"--cache-dir", L"A", L"--status", L"S", L"--cancel-event", kEvent}},
        {"url check is no download option",
         {L"--validate-url-only", L"U", L"--cache-dir", L"A", L"--status", L"S", L"--cancel-event",
          kEvent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.arguments), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(CommandLineTest, ChecksTheCancelEventName) {
    const std::wstring prefix = L"Local\\QuorvaneDownloadCancel-";
    // After the prefix come 1 to 64 hex digits of either case: 64 times f passes, 65 times fails,
    // and so does a g or a space among digits. The prefix itself is compared with case.
    struct Case {
        std::wstring name;
        bool accepted;
    } cases[] = {
        {prefix, false},
        {prefix + L"0", true},
        {prefix + std::wstring(64, L'f'), true},
        {prefix + std::wstring(65, L'f'), false},
        {prefix + L"aBcD09", true},
        {prefix + L"12g4", false},
        {prefix + L"12 4", false},
        {L"Global\\QuorvaneDownloadCancel-12", false},
        {L"local\\QuorvaneDownloadCancel-12", false},
        {L"Local\\quorvanedownloadcancel-12", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(parse({L"--cache-dir", L"A", L"--status", L"S", L"--cancel-event", c.name}),
                  c.accepted ? 0u : ERROR_INVALID_PARAMETER);
    }
}

TEST_F(CommandLineTest, RejectsBuildSettingsThatCannotDescribeAPayload) {
    const std::vector<std::wstring> valid{L"--cache-dir",    L"A",  L"--status", L"S",
                                          L"--cancel-event", kEvent};
    // Same arguments each time: 63 characters fail even with the number 100, 64 characters fail
    // with 0, and 64 with 1 pass.
    useRelease(std::wstring(63, L'a'), 100);
    EXPECT_EQ(parse(valid), ERROR_INVALID_PARAMETER);
    useRelease(std::wstring(64, L'a'), 0);
    EXPECT_EQ(parse(valid), ERROR_INVALID_PARAMETER);
    useRelease(std::wstring(64, L'a'), 1);
    EXPECT_EQ(parse(valid), 0u);
}

}  // namespace
}  // namespace quorvane
